#include "platform/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace platform {

std::filesystem::path ResolveSandboxRoot(const std::function<std::optional<std::string>(const char*)>& variable) {
  const auto set = [&](const char* name) {
    auto value = variable(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (const auto root = set("KESTRUN_ROOT")) return *root;
  if (const auto xdg = set("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "kestrun" / "root";
  return std::filesystem::path(set("HOME").value_or("/tmp")) / ".local" / "share" / "kestrun" / "root";
}

std::filesystem::path SandboxRoot() {
  // The folder is made (and taken) once per root this process sees, not on every call; the taking
  // reads and writes files of the root, which ask for the root again on this thread.
  static std::recursive_mutex mutex;
  static std::filesystem::path made;
  std::filesystem::path root = ResolveSandboxRoot([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  std::lock_guard lock(mutex);
  if (root != made) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    made = root;
    if (geteuid() == 0) TakeSandboxRoot(root);
  }
  return root;
}

}  // namespace platform
