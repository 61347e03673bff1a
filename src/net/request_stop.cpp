#include "net/request_stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace net {
namespace {

std::atomic<bool> g_stopped{false};
// Guards the listeners; held while they run, so a listener that goes away waits for its call.
std::mutex g_mutex;
std::list<std::function<void()>> g_listeners;
// Wakes the pauses; taken after g_stopped is set, so no pause misses the stop.
std::mutex g_pause_mutex;
std::condition_variable g_pause_ends;

}  // namespace

void StopAllRequests() {
  {
    std::lock_guard lock(g_mutex);
    if (g_stopped.exchange(true)) return;
    for (const auto& on_stop : g_listeners) on_stop();
  }
  { std::lock_guard lock(g_pause_mutex); }
  g_pause_ends.notify_all();
}

bool RequestsStopped() { return g_stopped.load(); }

bool PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(g_pause_mutex);
  return !g_pause_ends.wait_for(lock, pause, [] { return g_stopped.load(); });
}

RequestStopListener::RequestStopListener(std::function<void()> on_stop) {
  std::lock_guard lock(g_mutex);
  if (g_stopped) {
    on_stop();
    return;
  }
  entry_ = g_listeners.insert(g_listeners.end(), std::move(on_stop));
  listening_ = true;
}

RequestStopListener::~RequestStopListener() {
  if (!listening_) return;
  std::lock_guard lock(g_mutex);
  g_listeners.erase(entry_);
}

}  // namespace net
