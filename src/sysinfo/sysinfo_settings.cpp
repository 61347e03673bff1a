/*
 * Binds the "sysinfo" settings section. OverlaySettings copies the app_key, vt_driver_request and
 * detection_delay_ms entries of a JSON object onto a SysinfoSettings, the section is registered
 * while static objects are initialised, and LoadSysinfoSettings returns it.
 */
#include "sysinfo/sysinfo_settings.h"

#include "platform/settings.h"

namespace sysinfo {

void OverlaySettings(const nlohmann::json& j, SysinfoSettings& s) {
  platform::Overlay(j, "app_key", s.app_key);
  platform::Overlay(j, "vt_driver_request", s.vt_driver_request);
  platform::Overlay(j, "detection_delay_ms", s.detection_delay_ms);
}

namespace {
// Runs during static initialisation, before main; the flag itself is never read.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<SysinfoSettings>("sysinfo");
}  // namespace

SysinfoSettings LoadSysinfoSettings() { return platform::LoadSettings<SysinfoSettings>("sysinfo"); }

}  // namespace sysinfo
