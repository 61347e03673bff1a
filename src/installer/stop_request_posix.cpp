#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>

#include "installer/stop_request.h"
#include "base/logger.h"
#include "engine/core/install_notify.h"
#include "installer/startup.h"
#include "platform/proc_fs.h"
#include "platform/settings.h"
#include "platform/sqlite_connection.h"
#include "platform/thread_start.h"
#include "platform/wait_notes.h"

namespace installer {
namespace {

// SIGTERM (the system or a service manager), SIGINT (Ctrl+C), SIGHUP (the console closing). The
// handler only passes the signal on through a pipe: whatever runs on a stop does so on a thread.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_handler_ending{false};
// The run's result once its work has ended; none (-1) before.
std::atomic<int> g_run_result{-1};

void PassOn(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  if (write(g_pipe[1], &byte, 1) < 0) {
    // A full pipe already holds a stop request.
  }
  errno = saved;
}

// Settings of a stop (section "stop").
struct StopSettings {
  // A run a stop has not ended within this many seconds ends at once with the stop's code.
  std::int32_t end_within_seconds = 15;
};

void OverlaySettings(const nlohmann::json& j, StopSettings& s) {
  platform::Overlay(j, "end_within_seconds", s.end_within_seconds, {.min = 1, .max = 3600});
}

[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<StopSettings>("stop");

// Whether a system call's first argument is the descriptor it waits on: a sleep's first argument is a
// clock, a poll's an address, which read as a descriptor would name whatever file has that number.
bool WaitsOnItsFirstArgument(long call) {
  static constexpr long kCalls[] = {SYS_read,     SYS_write,   SYS_pread64, SYS_pwrite64, SYS_readv,     SYS_writev,
                                    SYS_preadv,   SYS_pwritev, SYS_recvfrom, SYS_recvmsg, SYS_sendto,    SYS_sendmsg,
                                    SYS_connect,  SYS_accept,  SYS_accept4, SYS_flock,    SYS_fcntl,     SYS_ioctl,
                                    SYS_fsync,    SYS_fdatasync, SYS_syncfs, SYS_ftruncate, SYS_fallocate};
  return std::find(std::begin(kCalls), std::end(kCalls), call) != std::end(kCalls);
}

// The threads of this process sleeping in a system call on a file, as "<thread name> in system call
// <number> on <file>": what a wait the waits' own notes do not name is held by.
std::string ThreadsInFileCalls() {
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(platform::ProcPath("self/task"), ec)) {
    const std::string task = "task/" + entry.path().filename().string();
    const auto call = platform::ReadOwnProcFile(task + "/syscall");
    const auto stat = platform::ReadOwnProcFile(task + "/stat");
    if (!call || !stat || call->empty() || !std::isdigit(static_cast<unsigned char>((*call)[0]))) continue;
    // "<number> 0x<first argument> ...": the first argument of the calls that block on a file is its
    // descriptor.
    const std::size_t blank = call->find(' ');
    if (blank == std::string::npos || call->compare(blank + 1, 2, "0x") != 0) continue;
    const auto number = platform::ParseProcNumber(call->substr(0, blank), 10, 1 << 16);
    if (!number || !WaitsOnItsFirstArgument(static_cast<long>(*number))) continue;
    const auto fd = platform::ParseProcNumber(call->substr(blank + 3, call->find(' ', blank + 3) - blank - 3), 16, 1 << 20);
    if (!fd) continue;
    const auto file = platform::ReadOwnProcLink("fd/" + std::to_string(*fd));
    // A socket's link is no path ("socket:[inode]"), still the thing waited on.
    if (!file || !(file->is_absolute() || file->string().starts_with("socket:"))) continue;
    const std::size_t open = stat->find('('), close = stat->rfind(')');
    const std::string name = open < close && close != std::string::npos ? stat->substr(open + 1, close - open - 1) : "?";
    if (!found.empty()) found += "; ";
    found += name + " in system call " + call->substr(0, blank) + " on " + file->string();
  }
  return found;
}

// Ends the process when the run has not ended `bound` after the first stop, with the stop's code or
// the result the run already holds: one line says what it waits on, the exit line follows, and
// nothing more of the run runs.
void GuardTheStop(std::chrono::seconds bound) {
  std::this_thread::sleep_for(bound);
  std::string waits = platform::CurrentWaits();
  for (const std::string& more : {platform::DatabasesWaitingOnALock(), ThreadsInFileCalls()}) {
    if (!more.empty()) waits += (waits.empty() ? "" : "; ") + more;
  }
  const int held = g_run_result.load();
  const int code = held >= 0 ? held : engine::kCancelledByUser;
  base::Log("the stop did not end the run within {} s: ended now; waiting on: {}", bound.count(),
            waits.empty() ? "nothing known" : waits);
  // The log's writer may itself be held: it gets a moment to write the line out, no more.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread(platform::WithSignalStack([closed] {
    base::Logger::Instance().Close();
    *closed = true;
  })).detach();
  for (int i = 0; i < 100 && !*closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SayHowTheRunEnded(code, held >= 0 ? std::string() : "the stop did not end the run within " + std::to_string(bound.count()) + " s");
  // No exit handler runs, as at a kill: the shut-down cut short may be running them already, and a
  // quick_exit once exit has begun is undefined. The named objects left go at the next process's
  // start (the layer's sweep).
  _exit(code);
}

}  // namespace

void HoldStopRequests() {
  if (g_pipe[0] >= 0 || pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks; only the handler's writes must never wait.
  fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = PassOn;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : kStopSignals) {
    sigaction(signal, &action, nullptr);
    sigaddset(&stops, signal);
  }
  // A stop the starting process left blocked has been held since exec, through the loader's time:
  // taken now, as every later one is.
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

void HoldRunResult(int code) { g_run_result = code; }

StopRequestHandler::StopRequestHandler(std::function<void()> on_stop) {
  g_handler_ending = false;
  thread_ = std::thread(platform::WithSignalStack([on_stop = std::move(on_stop)] {
    char signal = 0;
    while (true) {
      const ssize_t n = read(g_pipe[0], &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || g_handler_ending) return;
      base::Log("stop requested (signal {})", static_cast<int>(signal));
      // The guard outlives this handler: the run's end after the work (its shut-down) is bound too.
      static std::once_flag guard_started;
      std::call_once(guard_started, [] {
        const auto bound = std::chrono::seconds(platform::LoadSettings<StopSettings>("stop").end_within_seconds);
        std::thread(platform::WithSignalStack([bound] { GuardTheStop(bound); })).detach();
      });
      on_stop();
    }
  }));
}

StopRequestHandler::~StopRequestHandler() {
  g_handler_ending = true;
  PassOn(0);
  thread_.join();
}

}  // namespace installer
