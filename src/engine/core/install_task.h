// The install task: the thread that runs a work object's main operation once, and the stop that
// cancels the work and waits a bounded time for it. The installer's sinks own one per run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/core/install.h"

namespace engine {

class InstallTask {
 public:
  explicit InstallTask(std::shared_ptr<InstallImpl> work) : work_(std::move(work)) {}
  // Stops as Stop does, with the configured wait.
  ~InstallTask();
  InstallTask(const InstallTask&) = delete;
  InstallTask& operator=(const InstallTask&) = delete;

  // Starts the task; a second call does nothing. `returned` runs on the task once the main
  // operation has returned. The thread shares ownership of the work object, so the object outlives
  // a stop that gives up waiting for it.
  void Start(std::function<void()> returned = {});
  // Cancels the work and waits up to `wait` for the run to finish: true when it did (the task is
  // joined), false when not (the task runs on, detached, and keeps the work object).
  bool Stop(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<InstallImpl> work_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace engine
