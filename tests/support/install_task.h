// The tests' owner of a work object's thread; the program's is the install sink's task
// (ui/installer/install_sinks.h).
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "engine/core/install.h"

namespace engine {

// The install task: runs the work object's main operation once on a thread that shares ownership
// of the work object, so the object outlives a stop that gives up waiting for it.
class InstallTask {
 public:
  explicit InstallTask(std::shared_ptr<InstallImpl> work) : work_(std::move(work)) {}
  // Stops as Stop does, with the configured wait.
  ~InstallTask();
  InstallTask(const InstallTask&) = delete;
  InstallTask& operator=(const InstallTask&) = delete;

  // Starts the task; a second call does nothing.
  void Start();
  // Cancels the work and waits up to `wait` for the run to finish: true when it did (the task is
  // joined), false when not (the task runs on, detached, and keeps the work object).
  bool Stop(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<InstallImpl> work_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace engine
