#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "installer/stop_request.h"
#include "base/logger.h"
#include "platform/thread_start.h"

namespace installer {
namespace {

// SIGTERM (the system or a service manager), SIGINT (Ctrl+C), SIGHUP (the console closing). The
// handler only passes the signal on through a pipe: whatever runs on a stop does so on a thread.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_handler_ending{false};

void PassOn(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  if (write(g_pipe[1], &byte, 1) < 0) {
    // A full pipe already holds a stop request.
  }
  errno = saved;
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

StopRequestHandler::StopRequestHandler(std::function<void()> on_stop) {
  g_handler_ending = false;
  thread_ = std::thread(platform::WithSignalStack([on_stop = std::move(on_stop)] {
    char signal = 0;
    while (true) {
      const ssize_t n = read(g_pipe[0], &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || g_handler_ending) return;
      base::Log("stop requested (signal {})", static_cast<int>(signal));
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
