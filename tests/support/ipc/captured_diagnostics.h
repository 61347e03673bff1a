// Collects the transport's diagnostic lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ipc/shm_diagnostics.h"

namespace ipc::testing {

// Each object swaps itself in as the transport's diagnostic sink and its destructor puts back the
// sink it replaced, so nested captures unwind correctly only when destroyed in reverse order.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    previous_ = SetDiagnosticSink([this](DiagStream stream, const std::string& text) {
      // Lines are appended and copied under one mutex, so a line arriving from another thread
      // while a test reads is not torn.
      std::lock_guard lock(mutex_);
      (stream == DiagStream::kError ? errors_ : output_).push_back(text);
    });
  }
  ~CapturedDiagnostics() { SetDiagnosticSink(previous_); }

  // A copy is returned, so the caller can inspect it while further lines arrive.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::string> output_;
  DiagnosticSink previous_;
};

}  // namespace ipc::testing
