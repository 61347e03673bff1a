// Stop requests from outside the program (Ctrl+C, the console closing, the system ending it) routed
// to one handler on a thread of its own, so they take the same cancel path as a stop from the store.
#pragma once

#include <functional>
#include <thread>

namespace installer {

// From here on a stop request no longer ends the program at once: it waits for a handler. The stop
// signals are unblocked here, so one the starting process held blocked across exec is taken too.
void HoldStopRequests();

// While it lives, each held stop request calls `on_stop` on its own thread. From the first one on, a
// guard ends the process when it has not ended within the setting stop.end_within_seconds, whatever
// it waits on: one log line names the waits, the exit line follows. It ends with the stop's code
// (102), or with the run's own result once the run holds one (HoldRunResult).
// The run's work has ended with `code` (an install, a stop, a stop that gave up waiting, a
// hand-over): what comes after it (the shut-down) cannot change it, and a guard that ends the process
// there ends it with this code.
void HoldRunResult(int code);

class StopRequestHandler {
 public:
  explicit StopRequestHandler(std::function<void()> on_stop);
  ~StopRequestHandler();
  StopRequestHandler(const StopRequestHandler&) = delete;
  StopRequestHandler& operator=(const StopRequestHandler&) = delete;

 private:
  std::thread thread_;
};

}  // namespace installer
