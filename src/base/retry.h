// Retrying a step that may fail for a while (a busy server, a file another process still holds).
#pragma once

#include <chrono>
#include <functional>

namespace base {

// Calls operation up to count times and returns true at its first success. After every failed try,
// the last one included, it waits for delay when that is above zero: callers rely on the full wait
// before they fall back to something else. `pause`, when given, does the wait; its false (a stop
// came) ends the tries at once.
bool RetryWithDelay(const std::function<bool()>& operation, int count, std::chrono::milliseconds delay,
                    const std::function<bool(std::chrono::milliseconds)>& pause = {});

}  // namespace base
