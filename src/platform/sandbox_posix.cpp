#include "platform/sandbox.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace platform {

namespace {
std::filesystem::path ResolveRoot() {
  std::filesystem::path root;
  if (const char* env = std::getenv("KESTRUN_ROOT"); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = std::filesystem::path(xdg) / "kestrun" / "root";
  } else {
    const char* home = std::getenv("HOME");
    root = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / "kestrun" / "root";
  }
  return root;
}
}  // namespace

std::filesystem::path SandboxRoot() {
  // The folder is made once per root this process sees, not on every call.
  static std::mutex mutex;
  static std::filesystem::path made;
  std::filesystem::path root = ResolveRoot();
  std::lock_guard lock(mutex);
  if (root != made) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    made = root;
  }
  return root;
}

}  // namespace platform
