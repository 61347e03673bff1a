/*
 * Runs a shared work object's Main once on a thread of its own with COM set up for it, and stops
 * it by cancelling, then joining, or detaching once the wait runs out.
 */
#include "engine/core/install_task.h"

#include "engine/core/engine_timings.h"
#include "platform/com.h"
#include "platform/thread_start.h"

namespace engine {

InstallTask::~InstallTask() {
  if (thread_.joinable()) Stop(Timings().stop_wait);
}

void InstallTask::Start(std::function<void()> returned) {
  if (started_) return;
  started_ = true;
  thread_ = std::thread(platform::WithSignalStack([work = work_, returned = std::move(returned)] {
    // The install's shortcuts are made on this thread, through the shell's COM objects.
    const bool com = platform::Succeeded(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED));
    work->Main();
    if (returned) returned();
    // Uninitializes only when this thread's initialization succeeded, and after `returned`, so the
    // callback still runs with COM set up.
    if (com) platform::CoUninitialize();
  }));
}

bool InstallTask::Stop(std::chrono::milliseconds wait) {
  work_->Cancel();
  // A task never started, or already joined or detached, has nothing to wait for and counts as
  // stopped.
  if (!thread_.joinable()) return true;
  if (work_->WaitFinished(std::chrono::steady_clock::now() + wait)) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace engine
