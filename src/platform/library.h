// Loading a shared library at run time into this process, which may run elevated: only a regular
// file, opened without following a link, that no other account can change, in a folder no other
// account can change. The library is loaded from the descriptor that was checked, so a name pointed
// elsewhere meanwhile cannot swap it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct LoadedLibrary {
  void* handle = nullptr;  // dlopen's handle; null when refused or not loaded
  std::string error;       // why, when there is no handle
};

// dlopen with RTLD_NOW | RTLD_LOCAL of the checked file at the Windows path.
LoadedLibrary LoadCheckedLibrary(std::wstring_view windows_path);

}  // namespace platform
