#include "engine/core/engine_timings.h"

#include <mutex>

namespace engine {
namespace {

std::mutex g_mutex;
EngineTimings g_timings;

}  // namespace

EngineTimings Timings() {
  std::lock_guard lock(g_mutex);
  return g_timings;
}

void SetTimings(const EngineTimings& timings) {
  std::lock_guard lock(g_mutex);
  g_timings = timings;
}

}  // namespace engine
