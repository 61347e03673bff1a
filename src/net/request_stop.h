// A program that is asked to stop makes no further server request: once StopAllRequests has run,
// a request of either stack that is under way ends within about a second with its stack's cancel
// error (CURLE_ABORTED_BY_CALLBACK, kStackErrorCancelled), and every later one fails at once. There
// is no way back: a stopped program only winds down.
#pragma once

#include <chrono>
#include <functional>
#include <list>

namespace net {

void StopAllRequests();
bool RequestsStopped();
// Waits `pause` unless the requests are stopped before or during it; false when they are.
bool PauseUnlessStopped(std::chrono::milliseconds pause);

// While it lives, `on_stop` runs once StopAllRequests is called (on that caller's thread), or at
// once when the requests are already stopped.
class RequestStopListener {
 public:
  explicit RequestStopListener(std::function<void()> on_stop);
  ~RequestStopListener();
  RequestStopListener(const RequestStopListener&) = delete;
  RequestStopListener& operator=(const RequestStopListener&) = delete;

 private:
  std::list<std::function<void()>>::iterator entry_;
  bool listening_ = false;
};

}  // namespace net
