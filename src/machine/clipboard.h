// The one exception type of the foundation services, raised by the clipboard operations, and the
// guard that gives the clipboard and the data block back when such an exception passes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/clipboard.h"

namespace base::clipboard {

class ClipboardException : public std::runtime_error {
 public:
  // `message` names the failing call; `code` is its Win32 error.
  ClipboardException(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One clipboard operation: closes the clipboard when it was opened, and frees the data block unless
// it was handed to the clipboard.
struct ClipboardGuard {
  bool opened = false;
  std::optional<std::string> memory;  // owned until handed over

  ClipboardGuard() = default;
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;
  ~ClipboardGuard() {
    if (opened) platform::CloseClipboard();
  }
};

}  // namespace base::clipboard
