#include "platform/sandbox.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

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
  // The folder is made (and taken) once per root this process sees, not on every call. The taking
  // reads and writes files of the root, which ask for the root again on this thread (they get it at
  // once) and take the layer's other locks: so no lock is held while it runs, and another thread
  // asking meanwhile waits for it to end.
  static std::mutex mutex;
  static std::condition_variable taken;
  static std::filesystem::path made;
  static std::thread::id taker;
  std::filesystem::path root = ResolveSandboxRoot([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  std::unique_lock lock(mutex);
  if (taker == std::this_thread::get_id()) return root;
  taken.wait(lock, [] { return taker == std::thread::id(); });
  if (root == made) return root;
  taker = std::this_thread::get_id();
  lock.unlock();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (geteuid() == 0) TakeSandboxRoot(root);
  lock.lock();
  made = root;
  taker = std::thread::id();
  taken.notify_all();
  return root;
}

}  // namespace platform
