#include "engine/core/engine_timings.h"

#include <mutex>

#include "platform/settings.h"

namespace engine {
namespace {

// The "engine" settings section: the pause between a component's download attempts (fifteen of
// them), which tests of failing downloads shorten.
struct EngineSettings {
  int download_retry_pause_ms = 2000;
};
void OverlaySettings(const nlohmann::json& j, EngineSettings& s) {
  platform::Overlay(j, "download_retry_pause_ms", s.download_retry_pause_ms);
}

[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<EngineSettings>("engine");

std::mutex g_mutex;

EngineTimings& Current() {
  static EngineTimings timings = [] {
    EngineTimings t;
    t.download_retry_pause =
        std::chrono::milliseconds(platform::LoadSettings<EngineSettings>("engine").download_retry_pause_ms);
    return t;
  }();
  return timings;
}

}  // namespace

EngineTimings Timings() {
  std::lock_guard lock(g_mutex);
  return Current();
}

void SetTimingsForTesting(const EngineTimings& timings) {
  std::lock_guard lock(g_mutex);
  Current() = timings;
}

}  // namespace engine
