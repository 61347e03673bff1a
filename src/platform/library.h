// Loading a shared library at run time into this process, which may run elevated: only a file
// OpenCodeFile accepts (code_files.h), which for a process with root's rights is root's, in folders
// only root can change. The library is loaded from the descriptor that was checked, so a name pointed
// elsewhere meanwhile cannot swap it; the descriptor stays open while the library is loaded, so its
// "/proc/self/fd/N" name, by which the loader knows the library, is not given to another file.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace platform {

struct LoadedLibrary {
  void* handle = nullptr;  // dlopen's handle; null when refused or not loaded
  int fd = -1;             // the checked file, open while the library is loaded
  std::string error;       // why, when there is no handle
};

// dlopen with RTLD_NOW | RTLD_LOCAL of the checked file at the Windows path; `error` says why not.
LoadedLibrary LoadCheckedLibrary(std::wstring_view windows_path);
// dlclose, then closes the descriptor.
void UnloadLibrary(LoadedLibrary& library);

// dlsym: the address the library exports under the name; null when it exports none.
void* LibrarySymbol(void* handle, const char* name);

// An exported function as its pointer type; null when the library does not export it.
template <typename Fn>
Fn LibraryFunction(void* handle, const char* name) {
  void* symbol = LibrarySymbol(handle, name);
  Fn fn = nullptr;
  static_assert(sizeof(fn) == sizeof(symbol));
  std::memcpy(&fn, &symbol, sizeof(fn));
  return fn;
}

}  // namespace platform
