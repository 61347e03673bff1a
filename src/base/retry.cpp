/*
 * Tries the operation up to count times, waiting after each failure by a sleep or through the
 * caller's pause.
 */
#include "base/retry.h"

#include <thread>

namespace base {

bool RetryWithDelay(const std::function<bool()>& operation, int count, std::chrono::milliseconds delay,
                    const std::function<bool(std::chrono::milliseconds)>& pause) {
  for (int attempt = 0; attempt < count; ++attempt) {
    if (operation()) return true;
    // With no delay the next try follows at once and pause is never called.
    if (delay.count() <= 0) continue;
    if (!pause) {
      std::this_thread::sleep_for(delay);
    } else if (!pause(delay)) {
      return false;
    }
  }
  return false;
}

}  // namespace base
