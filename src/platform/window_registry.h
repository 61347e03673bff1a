// Windows of other processes: a registry of live top-level windows (class, title, process, handle,
// rectangle) shared by the processes of one sandbox, and the few calls the installer makes on a
// window it does not own: find it by class, ask whether it lives, read its rectangle, show it,
// bring it to the front, post it a message. Each process with windows runs one listener
// (a SOCK_SEQPACKET socket beside the entries, owner-only) that takes these requests from processes
// of the same Windows user only (checked by the peer's credentials, as the kernel recorded them when
// the peer connected) and hands them to the process's toolkit. As Windows isolates an elevated
// window from lower tokens, an elevated (root) process drops the messages posted to its windows by
// a process of another account (the de-elevated user), but those a window allows
// (ChangeWindowMessageFilterEx): PostMessageW then fails with access denied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using HWND = std::uint64_t;  // 0: none; written in decimal on command lines

inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr int kSwHide = 0, kSwShowNormal = 1, kSwShow = 5, kSwMinimize = 6, kSwRestore = 9;

struct WindowRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowEntry {
  HWND handle = 0;
  std::wstring class_name;
  std::wstring title;
  pid_t pid = 0;
  WindowRect rect;
  bool visible = false;
};

// What the process's toolkit does for its own windows, on whatever thread the request arrives
// (it is expected to hand the work to its UI thread). `from_other_process` marks requests that
// came through the listener.
class LocalWindowHost {
 public:
  virtual ~LocalWindowHost() = default;
  virtual bool Show(HWND window, int command) = 0;
  virtual bool SetForeground(HWND window) = 0;
  virtual bool Post(HWND window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                    bool from_other_process) = 0;
};

// The host of this process's windows (the toolkit sets it once, before its first window).
void SetLocalWindowHost(LocalWindowHost* host);

// A fresh handle for a window of this process, unique among the live windows of the sandbox's
// processes and below 2^31; 0 when the process has 511 windows already. UnpublishWindow gives it
// back.
HWND NewWindowHandle();
// Whether the handle is one of this process's.
bool IsOwnWindowHandle(HWND window);
// Publishes or updates a window of this process; the first one starts the listener. False when the
// registry folder cannot be used (the window then exists for this process only).
bool PublishWindow(const WindowEntry& entry);
void UnpublishWindow(HWND window);

// The first live window of the class (and title, when given), or 0. Entries of processes that have
// ended are removed on the way.
HWND FindWindowW(std::wstring_view class_name, std::optional<std::wstring_view> title = std::nullopt);
std::optional<WindowEntry> GetWindowEntry(HWND window);
bool IsWindow(HWND window);
bool GetWindowRect(HWND window, WindowRect& rect);

// These set the calling thread's last error (1400 for a window that is gone).
bool ShowWindow(HWND window, int command);
bool SetForegroundWindow(HWND window);
bool PostMessageW(HWND window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);
// Lets a process of a lower token post `message` to this process's `window` (kMsgFltAllow), or no
// longer (kMsgFltDisallow). False, with an invalid-parameter error, for another process's window.
inline constexpr int kMsgFltAllow = 1, kMsgFltDisallow = 2;
bool ChangeWindowMessageFilterEx(HWND window, std::uint32_t message, int action);
std::uint32_t GetLastWindowError();
void SetLastWindowError(std::uint32_t error);

// Shows the window (5), raises it and gives it the focus.
void BringWindowToForeground(HWND window);

}  // namespace platform
