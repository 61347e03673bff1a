/*
 * Fills TravikSettings from the "travik" JSON section. OverlaySettings maps each key onto its
 * field: the log folder is read as a Windows path, and max_stored_events is held to a minimum of
 * 1. GetTravikSettings loads the section through the platform settings.
 */
#include "report/travik_settings.h"

#include "platform/settings.h"

namespace report {

void OverlaySettings(const nlohmann::json& j, TravikSettings& s) {
  platform::OverlayPath(j, "log_dir", s.log_dir, platform::SettingPath::kWindowsFolder);
  platform::Overlay(j, "store_busy_timeout_ms", s.store_busy_timeout_ms);
  platform::Overlay(j, "max_stored_events", s.max_stored_events, {.min = 1});
  platform::Overlay(j, "upload_attempt_ms", s.upload_attempt_ms);
  platform::Overlay(j, "pass_pause_ms", s.pass_pause_ms);
  platform::Overlay(j, "reload_interval_ms", s.reload_interval_ms);
}

namespace {
// Registers the section during static initialisation; the flag itself is never read.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<TravikSettings>("travik");
}  // namespace

TravikSettings GetTravikSettings() { return platform::LoadSettings<TravikSettings>("travik"); }

}  // namespace report
