/*
 * Maps the "report" section of the settings document onto ReportSettings, starting from its member
 * initialisers, with port and max_journal_bytes given a minimum of 1.
 */
#include "report/report_settings.h"

#include "platform/settings.h"

namespace report {

void OverlaySettings(const nlohmann::json& j, ReportSettings& s) {
  platform::OverlayHost(j, "host", s.host, platform::HostForm::kNoPort);
  platform::Overlay(j, "port", s.port, {.min = 1});
  platform::Overlay(j, "rsa_public_key", s.rsa_public_key);
  platform::Overlay(j, "default_payload_key", s.default_payload_key);
  platform::Overlay(j, "default_wrapped_key", s.default_wrapped_key);
  platform::Overlay(j, "max_journal_bytes", s.max_journal_bytes, {.min = 1});
}

namespace {
// Registered during static initialisation; the result is kept only so that the call runs.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<ReportSettings>("report");
}  // namespace

ReportSettings LoadReportSettings() { return platform::LoadSettings<ReportSettings>("report"); }

}  // namespace report
