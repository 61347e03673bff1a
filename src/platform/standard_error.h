// The process's standard error caught for a while: what a library prints there unasked (a display
// client's warning) can go to the log instead, and a run's standard error carries its end line
// alone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Runs `work` with descriptor 2 going into memory, then puts it back; returns what was written there
// meanwhile, by any thread, at most `max_bytes` of it. When it cannot be caught, `work` runs with
// descriptor 2 as it was and nothing is returned.
std::string CatchStandardError(const std::function<void()>& work, std::size_t max_bytes = 64 * 1024);

}  // namespace platform
