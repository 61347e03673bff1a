// The own executable's base name, which the engine's events and folders use.
#pragma once

#include <string>

namespace engine {

// The running executable's file name without its folder and its last extension.
std::wstring GetExeBaseName();

}  // namespace engine
