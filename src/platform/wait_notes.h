// What the process's threads wait on now: each wait that may last (a named mutex held by another
// process, a database locked by another connection) notes itself while it lasts, so that a stop
// that does not end the run in time can say what held it.
#pragma once

#include <string>

namespace platform {

class WaitNote {
 public:
  explicit WaitNote(std::string what);
  ~WaitNote();
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;

 private:
  std::string what_;
};

// The waits under way, "; " between them; empty when none is.
std::string CurrentWaits();

}  // namespace platform
