#include "platform/window_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dir_fd.h"
#include "platform/json_bounded.h"
#include "platform/json_integer.h"
#include "platform/kernel_objects.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"
#include "platform/processes.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/thread_start.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

thread_local std::uint32_t t_last_error = 0;
std::atomic<LocalWindowHost*> g_host{nullptr};
// Handles are the process id above a slot of 9 bits: unique among the live windows of all
// processes and, with ids below 2^22, below 2^31 (a handle travels as a 32-bit int). A slot is
// taken again only after the others have been, so a stale handle rarely names a new window.
constexpr int kSlotBits = 9;
constexpr std::uint32_t kSlots = 1u << kSlotBits;
std::mutex g_slots_mutex;
std::bitset<kSlots> g_slots_used;
std::uint32_t g_next_slot = 1;
std::mutex g_listener_mutex;
bool g_listener_started = false;

constexpr std::size_t kMaxPacket = 4096;

// The host account of the sandbox's Windows user. Files and sockets of the registry belong to it, so
// the elevated and the de-elevated process of the user both reach them and nobody else does.
uid_t UserUid() { return SandboxUser().uid; }

// Root, this process's account or the user's: the accounts whose files, sockets and peers the
// registry takes.
bool RegistryAccount(uid_t uid) { return uid == 0 || uid == geteuid() || uid == UserUid(); }

// The registry's folder, held open: its entries and sockets are made, read and removed there by
// descriptor, and sockets are reached through the descriptor's name under /proc, so a folder on the
// way that another account swaps for a link leads nowhere.
struct Folder {
  UniqueFd fd;
  std::string SocketAddress(pid_t pid) const {
    return "/proc/self/fd/" + std::to_string(fd.get()) + "/" + std::to_string(pid) + ".sock";
  }
};

std::string SocketName(pid_t pid) { return std::to_string(pid) + ".sock"; }
std::string EntryName(HWND h) { return std::to_string(h) + ".json"; }

// A folder of the registry, made when missing (`make`); one that others could write, or that belongs
// to someone else than the user or root, is not used.
UniqueFd EnsureFolder(int parent, const std::string& name, bool make = true) {
  if (make && mkdirat(parent, name.c_str(), 0700) == 0) {
    if (const UniqueFd made = OpenFolderAt(parent, name)) {
      fchmod(made.get(), 0700);
      if (geteuid() == 0) (void)!fchown(made.get(), UserUid(), SandboxUser().gid);
    }
  }
  UniqueFd fd(openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !RegistryAccount(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return {};
  }
  return fd;
}

std::optional<Folder> OpenFolder() {
  const auto top = HostEntry(KernelObjectFolder());
  if (!top) return std::nullopt;
  const UniqueFd top_fd = EnsureFolder(top->folder.get(), top->name);
  if (!top_fd) return std::nullopt;
  Folder folder{EnsureFolder(top_fd.get(), "windows")};
  if (!folder.fd) return std::nullopt;
  return folder;
}

// Whether no process has the id `pid` (another account's live process answers EPERM).
bool Ended(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// The number that makes up the name `name` before `suffix`, when it is one.
std::optional<std::uint64_t> NumberBefore(const std::string& name, std::string_view suffix) {
  if (!name.ends_with(suffix) || name.size() == suffix.size() || name.size() > suffix.size() + 19 ||
      name.find_first_not_of("0123456789") != name.size() - suffix.size()) {
    return std::nullopt;
  }
  return std::stoull(name.substr(0, name.size() - suffix.size()));
}

// An entry or socket of the registry that this process, at its end, or a process that has ended
// leaves: "<handle>.json" of its windows, "<pid>.sock" of its listener.
bool LeftAtEnd(const std::string& name) {
  auto pid = NumberBefore(name, ".sock");
  if (const auto handle = NumberBefore(name, ".json")) pid = *handle >> kSlotBits;
  if (!pid || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return static_cast<pid_t>(*pid) == getpid() || Ended(static_cast<pid_t>(*pid));
}

std::atomic<pid_t> g_listener_process{0};

// The end of a process that listened: its socket and its windows' entries go, and those of processes
// that ended (a killed one leaves them), as a process's windows go with it on Windows; then the
// registry's folder and the named objects' folder, when nothing else is left in them. A process
// that arrives meanwhile and finds a folder gone makes it again (PublishWindow). Only what is there
// is opened: nothing is made at the end.
void RemoveLeftAtEnd() {
  if (g_listener_process != getpid()) return;  // a forked child: the listener is its parent's
  const auto top = HostEntry(KernelObjectFolder());
  if (!top) return;
  const UniqueFd top_fd = EnsureFolder(top->folder.get(), top->name, /*make=*/false);
  const UniqueFd windows = top_fd ? EnsureFolder(top_fd.get(), "windows", /*make=*/false) : UniqueFd();
  if (!windows) return;
  for (const auto& name : ListFolder(windows.get()).value_or(std::vector<std::string>{})) {
    if (LeftAtEnd(name)) unlinkat(windows.get(), name.c_str(), 0);
  }
  if (unlinkat(top_fd.get(), "windows", AT_REMOVEDIR) == 0) {
    unlinkat(top->folder.get(), top->name.c_str(), AT_REMOVEDIR);
  }
}

// The start time of a process (field 22 of /proc/<pid>/stat), which tells a reused pid apart.
std::uint64_t ProcessStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

bool Alive(pid_t pid, std::uint64_t start) {
  if (pid <= 0 || Ended(pid)) return false;
  return ProcessStart(pid) == start;
}

struct StoredEntry {
  WindowEntry entry;
  std::uint64_t start = 0;
};

nlohmann::json ToJson(const WindowEntry& e, std::uint64_t start) {
  return {{"handle", e.handle},
          {"class", NarrowUtf8(e.class_name)},
          {"title", NarrowUtf8(e.title)},
          {"pid", e.pid},
          {"start", start},
          {"rect", {e.rect.left, e.rect.top, e.rect.right, e.rect.bottom}},
          {"visible", e.visible}};
}

std::optional<StoredEntry> ReadEntry(const Folder& folder, const std::string& name) {
  const UniqueFd fd = OpenRegularAt(folder.fd.get(), name, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text(kMaxPacket, '\0');
  const ssize_t n = read(fd.get(), text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  const auto parsed = ParseJsonBounded(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  try {
    StoredEntry s;
    s.entry.handle = ReadJsonInteger<HWND>(j.at("handle"));
    s.entry.class_name = WidenUtf8(j.at("class").get<std::string>());
    s.entry.title = WidenUtf8(j.at("title").get<std::string>());
    s.entry.pid = ReadJsonInteger<pid_t>(j.at("pid"));
    s.start = ReadJsonInteger<std::uint64_t>(j.at("start"));
    const auto& r = j.at("rect");
    const auto side = [&](std::size_t n) { return ReadJsonInteger<int>(r.at(n)); };
    s.entry.rect = WindowRect{side(0), side(1), side(2), side(3)};
    s.entry.visible = j.at("visible").get<bool>();
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The live entries, oldest handle first; entries of ended processes are removed.
std::vector<WindowEntry> LiveEntries() {
  std::vector<WindowEntry> out;
  const auto folder = OpenFolder();
  if (!folder) return out;
  for (const auto& name : ListFolder(folder->fd.get()).value_or(std::vector<std::string>{})) {
    if (!name.ends_with(".json")) continue;
    const auto stored = ReadEntry(*folder, name);
    if (!stored) continue;
    if (!Alive(stored->entry.pid, stored->start)) {
      unlinkat(folder->fd.get(), name.c_str(), 0);
      if (stored->entry.pid != getpid()) unlinkat(folder->fd.get(), SocketName(stored->entry.pid).c_str(), 0);
      continue;
    }
    out.push_back(stored->entry);
  }
  std::sort(out.begin(), out.end(), [](const WindowEntry& a, const WindowEntry& b) { return a.handle < b.handle; });
  return out;
}

// The messages each window of this process takes from a process of a lower token
// (ChangeWindowMessageFilterEx).
std::mutex g_filter_mutex;
std::set<std::pair<HWND, std::uint32_t>> g_allowed_from_lower;

bool AllowedFromLower(HWND window, std::uint32_t message) {
  std::lock_guard lock(g_filter_mutex);
  return g_allowed_from_lower.contains({window, message});
}

// The peer's account as the kernel recorded it when the peer connected; none when it is no account
// of the sandbox's user.
std::optional<uid_t> AllowedPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (RegistryAccount(cred.uid)) return cred.uid;
  return std::nullopt;
}

// `lower_token`: the request came from a process of another account than this elevated one's. As
// Windows' isolation of elevated windows does, its posted messages are dropped (access denied) but
// those the window allows; showing and raising the window stay open to it.
nlohmann::json Handle(const nlohmann::json& request, bool from_other_process, bool lower_token = false) {
  LocalWindowHost* host = g_host.load();
  try {
    const std::string op = request.at("op").get<std::string>();
    const HWND h = ReadJsonInteger<HWND>(request.at("hwnd"));
    bool ok = false;
    if (host && op == "show") ok = host->Show(h, ReadJsonInteger<int>(request.at("cmd")));
    if (host && op == "foreground") ok = host->SetForeground(h);
    if (host && op == "post") {
      const auto message = ReadJsonInteger<std::uint32_t>(request.at("msg"));
      if (lower_token && !AllowedFromLower(h, message)) return {{"ok", false}, {"error", kErrorAccessDenied}};
      ok = host->Post(h, message,
                      ReadJsonInteger<std::uint64_t>(request.at("wparam")),
                      ReadJsonInteger<std::int64_t>(request.at("lparam")), from_other_process);
    }
    return {{"ok", ok}, {"error", ok ? 0u : (host ? t_last_error : kErrorInvalidWindowHandle)}};
  } catch (const nlohmann::json::exception&) {
    return {{"ok", false}, {"error", kErrorInvalidParameter}};
  }
}

void Serve(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (const auto peer = AllowedPeer(fd)) {
      std::string packet(kMaxPacket, '\0');
      const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
      if (n > 0) {
        packet.resize(static_cast<std::size_t>(n));
        const std::string reply =
            Handle(ParseJsonBounded(packet).value_or(nullptr), true, geteuid() == 0 && *peer != 0).dump();
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }
}

bool EnsureListener(const Folder& folder) {
  std::lock_guard lock(g_listener_mutex);
  if (g_listener_started) return true;
  const std::string path = folder.SocketAddress(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::string name = SocketName(getpid());
  unlinkat(folder.fd.get(), name.c_str(), 0);  // left by an ended process of the same pid
  // The bind makes the socket file with the mode of the socket itself (less the mask): made 0600
  // so, nothing is changed by name after the bind, and the process's mask, which other threads'
  // files depend on, stays as it is.
  if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  if (geteuid() == 0) (void)!fchownat(folder.fd.get(), name.c_str(), UserUid(), SandboxUser().gid, AT_SYMLINK_NOFOLLOW);
  std::thread(WithSignalStack(Serve), fd).detach();
  g_listener_started = true;
  g_listener_process = getpid();
  std::atexit(RemoveLeftAtEnd);
  std::at_quick_exit(RemoveLeftAtEnd);
  return true;
}

// A connection to the listener of process `pid`, or none. Its socket file is opened without following
// a link and must be a socket of root's, this process's or the user's account; the connection goes
// through that descriptor, and is kept only when the kernel says its peer is the process `pid` of
// such an account: a socket entry that leads elsewhere gets no byte.
UniqueFd ConnectToListener(const Folder& folder, pid_t pid) {
  const UniqueFd entry(openat(folder.fd.get(), SocketName(pid).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry || fstat(entry.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || !RegistryAccount(st.st_uid)) {
    return {};
  }
  const std::string path = "/proc/self/fd/" + std::to_string(entry.get());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // A listener whose queue is full holds connect as long as the send time-out.
  timeval tv{2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != pid || !RegistryAccount(cred.uid)) {
    return {};
  }
  return fd;
}

// Sends a request to the process that owns the window and returns its answer.
bool Request(const WindowEntry& entry, const nlohmann::json& request) {
  if (entry.pid == getpid()) {
    const auto reply = Handle(request, false);
    t_last_error = reply.value("error", 0u);
    return reply.value("ok", false);
  }
  t_last_error = kErrorInvalidWindowHandle;
  const auto folder = OpenFolder();
  if (!folder) return false;
  const UniqueFd fd = ConnectToListener(*folder, entry.pid);
  if (!fd) return false;
  const std::string text = request.dump();
  bool ok = false;
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    std::string packet(kMaxPacket, '\0');
    const ssize_t n = recv(fd.get(), packet.data(), packet.size(), 0);
    if (n > 0) {
      packet.resize(static_cast<std::size_t>(n));
      const auto reply = ParseJsonBounded(packet).value_or(nullptr);
      // The peer's answer is taken only as the types it should have.
      if (reply.is_object()) {
        const auto answer = reply.find("ok");
        ok = answer != reply.end() && answer->is_boolean() && answer->get<bool>();
        const auto error = reply.find("error");
        t_last_error = ok                    ? 0
                       : error == reply.end() ? kErrorInvalidWindowHandle
                                              : JsonInteger<std::uint32_t>(*error).value_or(kErrorInvalidWindowHandle);
      }
    }
  }
  return ok;
}

bool RequestFor(HWND window, const nlohmann::json& request) {
  const auto entry = GetWindowEntry(window);
  if (!entry) {
    t_last_error = kErrorInvalidWindowHandle;
    return false;
  }
  return Request(*entry, request);
}

}  // namespace

void SetLocalWindowHost(LocalWindowHost* host) { g_host.store(host); }

HWND NewWindowHandle() {
  std::lock_guard lock(g_slots_mutex);
  for (std::uint32_t tried = 0; tried < kSlots; ++tried) {
    const std::uint32_t slot = g_next_slot;
    g_next_slot = slot + 1 == kSlots ? 1 : slot + 1;  // slot 0 is never used: handle 0 is none
    if (slot != 0 && !g_slots_used[slot]) {
      g_slots_used[slot] = true;
      return (static_cast<HWND>(getpid()) << kSlotBits) | slot;
    }
  }
  return 0;
}

bool IsOwnWindowHandle(HWND window) { return window != 0 && (window >> kSlotBits) == static_cast<HWND>(getpid()); }

bool PublishWindow(const WindowEntry& entry) {
  // A folder that another process's end removed meanwhile is made again; once this process listens
  // in it, it is not empty and stays.
  std::optional<Folder> folder;
  for (int attempt = 0; attempt < 4 && !folder; ++attempt) {
    folder = OpenFolder();
    if (folder && !EnsureListener(*folder)) folder.reset();
  }
  if (!folder) return false;
  const int at = folder->fd.get();
  const std::string name = EntryName(entry.handle);
  const std::string temp = name + ".tmp";
  const std::string text = ToJson(entry, ProcessStart(getpid())).dump();
  unlinkat(at, temp.c_str(), 0);
  const UniqueFd fd(openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (geteuid() == 0) written = fchown(fd.get(), UserUid(), SandboxUser().gid) == 0 && written;
  if (!written || renameat(at, temp.c_str(), at, name.c_str()) != 0) {
    unlinkat(at, temp.c_str(), 0);
    return false;
  }
  return true;
}

void UnpublishWindow(HWND window) {
  if (const auto folder = OpenFolder()) unlinkat(folder->fd.get(), EntryName(window).c_str(), 0);
  if (IsOwnWindowHandle(window)) {
    {
      std::lock_guard lock(g_filter_mutex);
      std::erase_if(g_allowed_from_lower, [&](const auto& entry) { return entry.first == window; });
    }
    std::lock_guard lock(g_slots_mutex);
    g_slots_used[window & (kSlots - 1)] = false;
  }
}

bool ChangeWindowMessageFilterEx(HWND window, std::uint32_t message, int action) {
  if (!IsOwnWindowHandle(window) || (action != kMsgFltAllow && action != kMsgFltDisallow)) {
    t_last_error = kErrorInvalidParameter;
    return false;
  }
  std::lock_guard lock(g_filter_mutex);
  if (action == kMsgFltAllow) {
    g_allowed_from_lower.insert({window, message});
  } else {
    g_allowed_from_lower.erase({window, message});
  }
  return true;
}

HWND FindWindowW(std::wstring_view class_name, std::optional<std::wstring_view> title) {
  for (const WindowEntry& e : LiveEntries()) {
    if (e.class_name == class_name && (!title || e.title == *title)) return e.handle;
  }
  return 0;
}

std::optional<WindowEntry> GetWindowEntry(HWND window) {
  const auto folder = OpenFolder();
  if (!folder || window == 0) return std::nullopt;
  const auto stored = ReadEntry(*folder, EntryName(window));
  if (!stored || stored->entry.handle != window) return std::nullopt;
  if (!Alive(stored->entry.pid, stored->start)) {
    unlinkat(folder->fd.get(), EntryName(window).c_str(), 0);
    return std::nullopt;
  }
  return stored->entry;
}

bool IsWindow(HWND window) { return GetWindowEntry(window).has_value(); }

bool GetWindowRect(HWND window, WindowRect& rect) {
  const auto entry = GetWindowEntry(window);
  if (!entry) {
    t_last_error = kErrorInvalidWindowHandle;
    return false;
  }
  rect = entry->rect;
  return true;
}

bool ShowWindow(HWND window, int command) { return RequestFor(window, {{"op", "show"}, {"hwnd", window}, {"cmd", command}}); }

bool SetForegroundWindow(HWND window) { return RequestFor(window, {{"op", "foreground"}, {"hwnd", window}}); }

bool PostMessageW(HWND window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  return RequestFor(window, {{"op", "post"}, {"hwnd", window}, {"msg", message}, {"wparam", wparam}, {"lparam", lparam}});
}

std::uint32_t GetLastWindowError() { return t_last_error; }
void SetLastWindowError(std::uint32_t error) { t_last_error = error; }

void BringWindowToForeground(HWND window) {
  ShowWindow(window, kSwShow);
  SetForegroundWindow(window);
}

}  // namespace platform
