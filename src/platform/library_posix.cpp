#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/sandbox_user.h"

namespace platform {
namespace {

// Owned by this account, root or the sandbox's user (whose elevated and de-elevated processes share
// its folders), not writable by group or others.
bool OwnedAndNotWritableByOthers(const struct stat& st) {
  return (st.st_uid == geteuid() || st.st_uid == 0 || st.st_uid == SandboxUser().uid) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

LoadedLibrary LoadCheckedLibrary(std::wstring_view windows_path) {
  LoadedLibrary loaded;
  const std::filesystem::path host = HostPath(windows_path);
  if (host.empty()) {
    loaded.error = "the path is on no drive";
    return loaded;
  }
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  struct stat folder {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    loaded.error = "not a readable file";
  } else if (!OwnedAndNotWritableByOthers(st) || ::stat(host.parent_path().c_str(), &folder) != 0 ||
             !OwnedAndNotWritableByOthers(folder)) {
    loaded.error = "it or its folder can be written by another account";
  } else {
    loaded.handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded.handle) {
      const char* why = ::dlerror();
      loaded.error = why ? why : "unknown error";
    }
  }
  if (fd >= 0) ::close(fd);
  return loaded;
}

}  // namespace platform
