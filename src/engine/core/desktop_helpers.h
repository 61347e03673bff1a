// Small desktop helpers the engine uses: the own executable's base name and the desktop toast.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// The running executable's file name without its folder and its last extension.
std::wstring GetExeBaseName();

}  // namespace engine

namespace system_toast {

// A two-line notification of the desktop; failures are only logged.
void ShowToast(std::wstring_view title, std::wstring_view text);

}  // namespace system_toast
