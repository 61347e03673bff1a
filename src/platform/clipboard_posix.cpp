/*
 * Emulates the Win32 clipboard calls over a JSON store and a lock file in the sandbox root.
 * Opening takes a non-blocking exclusive flock on "clipboard.open" and records the descriptor and
 * opening pid in shared state, and closing releases it by closing the descriptor. Emptying and
 * setting data first check that this process holds it, then rewrite the store; reading needs no
 * open clipboard.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "platform/json_integer.h"
#include "platform/json_store.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

const JsonStore& Store() {
  static const JsonStore store("clipboard.json");
  return store;
}

// This process's hold on the clipboard: an exclusive lock on the lock file while it is open.
// A forked child inherits the state but is another process: it does not have the clipboard open.
struct OpenState {
  std::mutex mutex;
  int fd = -1;
  pid_t owner = 0;
  // A forked child copies fd but has another pid, so it does not count as holding the clipboard.
  bool HeldHere() const { return fd >= 0 && owner == getpid(); }
};

OpenState& State() {
  static OpenState state;
  return state;
}

bool IsOpenHere() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.HeldHere();
}

}  // namespace

unsigned OpenClipboard() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.HeldHere()) return 0;
  // The "failing" list is checked before any lock is tried, so a listed "open" fails even when no
  // other process holds the clipboard.
  if (JsonStore::Fails(Store().Read(), "open")) return kErrorAccessDenied;
  const auto path = SandboxRoot() / "clipboard.open";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kErrorAccessDenied;
  // LOCK_NB turns a lock held by another process into an immediate kErrorAccessDenied instead of a
  // wait.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kErrorAccessDenied;
  }
  state.fd = fd;
  state.owner = getpid();
  return 0;
}

unsigned CloseClipboard() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // Closing the descriptor drops the flock, and resetting fd alone makes HeldHere report it as not
  // open.
  if (!state.HeldHere()) return kErrorClipboardNotOpen;
  close(state.fd);
  state.fd = -1;
  return 0;
}

unsigned EmptyClipboard() {
  if (!IsOpenHere()) return kErrorClipboardNotOpen;
  return Store().Update([](nlohmann::json& doc) {
    nlohmann::json emptied = nlohmann::json::object();
    if (const auto it = doc.find("failing"); it != doc.end()) emptied["failing"] = *it;
    doc = std::move(emptied);
    return true;
  }) ? 0 : kErrorAccessDenied;
}

unsigned SetClipboardData(unsigned format, std::string block) {
  if (!IsOpenHere()) return kErrorClipboardNotOpen;
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, "set_data")) return false;
    // Kept as an array of byte values so any bytes, zeros included, survive JSON; format 13 is
    // stored under the key "13".
    doc[std::to_string(format)] = std::vector<std::uint8_t>(block.begin(), block.end());
    return true;
  }) ? 0 : kErrorAccessDenied;
}

std::optional<std::string> GetClipboardData(unsigned format) {
  const auto doc = Store().Read();
  const auto it = doc.find(std::to_string(format));
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::string bytes;
  for (const auto& element : *it) {
    // One element that is not a byte-sized integer makes the whole format unreadable rather than
    // cut short.
    const auto byte = JsonInteger<std::uint8_t>(element);
    if (!byte) return std::nullopt;
    bytes += static_cast<char>(*byte);
  }
  return bytes;
}

}  // namespace platform
