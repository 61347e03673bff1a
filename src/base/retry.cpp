#include "base/retry.h"

#include <thread>

namespace base {

bool RetryWithDelay(const std::function<bool()>& operation, int count, std::chrono::milliseconds delay) {
  for (int attempt = 0; attempt < count; ++attempt) {
    if (operation()) return true;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  return false;
}

}  // namespace base
