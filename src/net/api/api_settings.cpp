/*
 * Reads the "server_api" settings section: OverlaySettings applies the section's JSON to the four
 * fields through platform::Overlay, the section is registered at static initialisation, and
 * LoadServerApiSettings returns the loaded result.
 */
#include "net/api/api_settings.h"

#include "platform/settings.h"

namespace net {

void OverlaySettings(const nlohmann::json& j, ServerApiSettings& s) {
  // The floor of 1 applies to the count that RequestClientUpdateInfo hands to base::RetryWithDelay
  // as its number of tries.
  platform::Overlay(j, "client_update_tries", s.client_update_tries, {.min = 1});
  platform::Overlay(j, "client_update_retry_delay_ms", s.client_update_retry_delay_ms);
  platform::Overlay(j, "kw_number", s.kw_number);
  platform::Overlay(j, "kw_group_link", s.kw_group_link);
}

namespace {
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<ServerApiSettings>("server_api");
}  // namespace

ServerApiSettings LoadServerApiSettings() { return platform::LoadSettings<ServerApiSettings>("server_api"); }

}  // namespace net
