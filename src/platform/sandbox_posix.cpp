#include "platform/sandbox.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

struct Held {
  std::mutex mutex;
  std::shared_ptr<const HeldRoot> root;
};

// Never destroyed: detached threads may still open folders of the root while the process exits.
Held& HeldState() {
  static Held& held = *new Held;
  return held;
}

}  // namespace

std::shared_ptr<const HeldRoot> HeldSandboxRoot() {
  Held& held = HeldState();
  std::lock_guard lock(held.mutex);
  return held.root;
}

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
  // Never destroyed: detached threads may still ask for the root while the process exits.
  struct Taking {
    std::mutex mutex;
    std::condition_variable taken;
    std::filesystem::path made;
    std::thread::id taker;
  };
  static Taking& state = *new Taking;
  std::filesystem::path root = ResolveSandboxRoot([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  std::unique_lock lock(state.mutex);
  if (state.taker == std::this_thread::get_id()) return root;
  state.taken.wait(lock, [] { return state.taker == std::thread::id(); });
  if (root == state.made) return root;
  state.taker = std::this_thread::get_id();
  lock.unlock();
  if (geteuid() == 0) {
    std::string why;
    UniqueFd fd = TakeSandboxRoot(root, why);
    if (!fd) {
      // Nothing of this process may work in a machine another account can swap under it.
      // The one line of a run that ends here, as the program's own end line says it.
      std::fprintf(stderr, "%s: exit %d (the sandbox root cannot be used): the sandbox root %s cannot be used: %s; no log was written\n",
                   program_invocation_short_name, kSandboxRootRefusedExitCode, root.c_str(), why.c_str());
      std::fflush(stderr);
      std::_Exit(kSandboxRootRefusedExitCode);
    }
    std::filesystem::path path = std::filesystem::absolute(root).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    auto held = std::make_shared<HeldRoot>(HeldRoot{std::move(path), std::move(fd)});
    std::lock_guard held_lock(HeldState().mutex);
    HeldState().root = std::move(held);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
  }
  lock.lock();
  state.made = root;
  state.taker = std::thread::id();
  state.taken.notify_all();
  return root;
}

}  // namespace platform
