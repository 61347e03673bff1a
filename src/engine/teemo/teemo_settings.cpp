/*
 * Lays the "teemo" settings section over the defaults of TeemoSettings, key by key, and registers
 * that section for the struct.
 */
#include "engine/teemo/teemo_settings.h"

#include "platform/settings.h"

namespace teemo {

void OverlaySettings(const nlohmann::json& j, TeemoSettings& s) {
  // The stall, give-up and interval times and max_tries get a minimum of 1; max_restarts, the
  // back-off times and max_redirects get no bound here.
  platform::Overlay(j, "stall_ms", s.stall_ms, {.min = 1});
  platform::Overlay(j, "max_tries", s.max_tries, {.min = 1});
  platform::Overlay(j, "max_restarts", s.max_restarts);
  platform::Overlay(j, "give_up_ms", s.give_up_ms, {.min = 1});
  platform::Overlay(j, "retry_backoff_ms", s.retry_backoff_ms);
  platform::Overlay(j, "retry_backoff_max_ms", s.retry_backoff_max_ms);
  platform::Overlay(j, "index_interval_ms", s.index_interval_ms, {.min = 1});
  platform::Overlay(j, "progress_interval_ms", s.progress_interval_ms, {.min = 1});
  platform::Overlay(j, "speed_interval_ms", s.speed_interval_ms, {.min = 1});
  platform::Overlay(j, "max_redirects", s.max_redirects);
}

namespace {
// The call runs during static initialisation; the bool only holds its return value.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<TeemoSettings>("teemo");
}  // namespace

TeemoSettings LoadTeemoSettings() { return platform::LoadSettings<TeemoSettings>("teemo"); }

}  // namespace teemo
