#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <set>

#include "platform/code_files.h"

namespace platform {
namespace {

std::string FdName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names of the loaded objects: the loader hands back an object already loaded under the name
// it is asked for, without opening the file.
std::set<std::string> LoadedNames() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name) static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// A descriptor of the file whose name no loaded object holds (one that shared a file with this one
// may keep the name of a descriptor closed since).
int UnclaimedDescriptor(int fd) {
  const std::set<std::string> loaded = LoadedNames();
  while (fd >= 0 && loaded.count(FdName(fd))) {
    const int next = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

LoadedLibrary LoadCheckedLibrary(std::wstring_view windows_path) {
  LoadedLibrary loaded;
  int fd = OpenCodeFile(windows_path, loaded.error).release();
  if (fd >= 0 && (fd = UnclaimedDescriptor(fd)) < 0) loaded.error = "no descriptor left";
  if (fd >= 0) {
    loaded.handle = ::dlopen(FdName(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded.handle) {
      const char* why = ::dlerror();
      loaded.error = why ? why : "unknown error";
    }
  }
  if (loaded.handle) {
    loaded.fd = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
  return loaded;
}

void UnloadLibrary(LoadedLibrary& library) {
  if (library.handle) ::dlclose(library.handle);
  if (library.fd >= 0) ::close(library.fd);
  library.handle = nullptr;
  library.fd = -1;
}

void* LibrarySymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace platform
