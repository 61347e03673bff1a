/*
 * Serves the driver's operations to another process over a Unix socket. A detached accept thread
 * reads newline-separated requests from peers of the same user or root, queues each with a promise
 * and wakes the UI thread. The request hook, which every message loop runs, takes one queued
 * request per call, answers it and fulfils the promise. The connection thread waits for each
 * answer before taking the next line, so requests on one connection run in order. Clicks are
 * deferred until the answer is written or two seconds pass, since they may open a nested loop or
 * end the process.
 */
#include "ui_driver/driver_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "ui/toolkit/ui_context.h"
#include "ui_driver/driver.h"

namespace ui::toolkit::testing {
namespace {

// Read from the "ui" section; an empty driver_socket leaves the socket off.
struct DriverSettings {
  std::string driver_socket;
};
void OverlaySettings(const nlohmann::json& j, DriverSettings& s) { platform::Overlay(j, "driver_socket", s.driver_socket); }
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<DriverSettings>("ui");

// line has no newline. sent is shared because the connection thread fulfils it after writing while
// the UI thread waits on its future.
struct Pending {
  std::string line;
  std::promise<std::string> answer;
  std::shared_ptr<std::promise<void>> sent;  // set once the answer is written (or cannot be)
};
// Requests waiting for the UI thread. Never destroyed: the connection's thread may still wait on an
// answer while the program exits, and a queue destroyed under it would break its promise.
struct PendingQueue {
  std::mutex mutex;
  std::deque<Pending> requests;
};
PendingQueue& Queue() {
  static auto* queue = new PendingQueue;
  return *queue;
}

// A failed SO_PEERCRED lookup refuses the peer.
bool PeerIsOwner(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == geteuid() || cred.uid == 0);
}

// Reads in 4 KiB chunks and keeps any partial line for the next read. The connection ends on EOF,
// a read error, more than 1 MiB of pending data, or a short send; after a short send, buffered
// lines are dropped. sent is fulfilled even when the send fails, so the UI thread stops waiting.
void ServeConnection(int fd) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > (1u << 20)) break;  // no line is that long
    std::size_t end;
    while (open && (end = buffer.find('\n')) != std::string::npos) {
      Pending p{buffer.substr(0, end), {}, std::make_shared<std::promise<void>>()};
      buffer.erase(0, end + 1);
      std::future<std::string> answer = p.answer.get_future();
      const auto sent = p.sent;
      {
        std::lock_guard lock(Queue().mutex);
        Queue().requests.push_back(std::move(p));
      }
      UiContext::Get().WakeForTesting();
      const std::string reply = answer.get() + "\n";
      open = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
      sent->set_value();
    }
  }
  close(fd);
}

// ok is whether the control was found; padding and bk_image are not sent.
nlohmann::json StateJson(const ControlState& s) {
  return {{"ok", s.found},
          {"type", s.type},
          {"shown", s.shown},
          {"enabled", s.enabled},
          {"selected", s.selected},
          {"text", platform::NarrowUtf8(s.text)},
          {"value", s.value},
          {"pos", {s.pos.left, s.pos.top, s.pos.right, s.pos.bottom}}};
}

}  // namespace

// Parsing runs with exceptions off, so a malformed line gets an error answer instead of throwing.
// A missing class or control becomes empty. For click, the deferred action is set when the control
// is hit or merely shown, as in ClickControl, so a covered control still gets the events while ok
// is false; click_item defers only on a hit.
std::string AnswerDriverRequest(const std::string& line, std::function<void()>& then) {
  const auto request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object()) return R"({"ok":false,"error":"not a JSON object"})";
  const std::string op = request.value("op", "");
  const std::wstring cls = platform::WidenUtf8(request.value("class", ""));
  const std::wstring control = platform::WidenUtf8(request.value("control", ""));
  nlohmann::json answer;
  if (op == "windows") {
    answer = {{"ok", true}, {"windows", nlohmann::json::array()}};
    for (WindowImplBase* w : UiContext::Get().Windows()) {
      answer["windows"].push_back({{"class", platform::NarrowUtf8(w->GetWindowClassName())},
                                   {"hwnd", w->GetHWND()},
                                   {"title", platform::NarrowUtf8(w->GetTitle())},
                                   {"visible", w->IsVisible()},
                                   {"takes_input", UiContext::Get().Eligible(w)}});
    }
  } else if (op == "click" || op == "click_item") {
    const auto target = op == "click" ? LocateControl(cls, control)
                                      : LocateListItem(cls, platform::WidenUtf8(request.value("list", "")),
                                                       platform::WidenUtf8(request.value("text", "")));
    answer = {{"ok", target && target->hit}};
    if (target && (target->hit || (op == "click" && target->shown))) then = [t = *target] { ClickAt(t); };
  } else if (op == "read") {
    answer = StateJson(ReadControl(cls, control));
  } else if (op == "screenshot") {
    WindowImplBase* w = FindNewestWindow(cls);
    answer = {{"ok", w && w->SaveScreenshotForTesting(request.value("path", ""))}};
  } else {
    answer = {{"ok", false}, {"error", "unknown op"}};
  }
  return answer.dump();
}

namespace {

// Starts serving when the setting names a socket; once per process, on the UI thread.
void StartDriverSocketFromSettings() {
  // Returns silently when the setting is empty, the path with its terminator does not fit
  // sun_path, or socket fails. An old file at the path is removed only when it is a socket owned
  // by this user; any other file there makes bind fail.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = platform::LoadSettings<DriverSettings>("ui").driver_socket;
    if (path.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) unlink(path.c_str());
    // Owner-only from the start: the bind gives the file the socket's own mode (less the mask), and
    // the process's mask, which other threads' files depend on, is left alone.
    if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0) {
      base::Log("ui driver socket {} cannot listen", path);
      close(fd);
      return;
    }
    // The detached loop never ends and keeps fd open. It serves one connection at a time, so a
    // second client waits until the first closes.
    std::thread([fd] {
      for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (!PeerIsOwner(client)) {
          close(client);
          continue;
        }
        ServeConnection(client);
      }
    }).detach();
  });
}

// Runs the requests that have arrived (UI thread); true when there was one.
bool RunDriverRequests() {
  // One request per call, so the hook's caller sees true for each one handled.
  Pending p;
  {
    std::lock_guard lock(Queue().mutex);
    if (Queue().requests.empty()) return false;
    p = std::move(Queue().requests.front());
    Queue().requests.pop_front();
  }
  std::function<void()> then;
  const std::future<void> sent = p.sent->get_future();
  p.answer.set_value(AnswerDriverRequest(p.line, then));
  // What the request does may end the process: the client has its answer first.
  sent.wait_for(std::chrono::seconds(2));
  // then runs even when the wait timed out. A nested modal loop it opens serves later requests
  // while this one is still on the stack.
  if (then) then();
  return true;
}

}  // namespace

// Only installs the hook; the socket starts on the first loop that calls it, on the UI thread.
void ServeDriverSocketFromSettings() {
  UiContext::Get().SetRequestHookForTesting([] {
    StartDriverSocketFromSettings();
    return RunDriverRequests();
  });
}

}  // namespace ui::toolkit::testing
