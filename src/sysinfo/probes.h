// Small probes that the reports, the environment record and the diagnosis bundle ask about the
// machine: installed security products (detected in the store process, read by every other), the
// connected wireless network, processes by executable name, the own module and executable, the
// user's language and country; and case-insensitive text search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wlan.h"

namespace sysinfo {

// A security product whose display name contains `text` counts with `code`; each code is one
// decimal digit of the recorded sum.
struct SecuritySoftwareRow {
  std::int32_t code;
  std::wstring text;
};

// The rows in ascending code order: 1 "Vellgard", 10 "trinet", and the brands of the codes 100,
// 1000 and 10000 from the settings (section "security_software").
const std::vector<SecuritySoftwareRow>& SecuritySoftwareCodeTable();

// The recorded sum ("SecuritySoftwareType" under the product root in HKLM), kept from the first
// call that finds it; 0 until it is recorded. In the store process the first call also starts the
// detection.
std::int32_t GetSecuritySoftwareType();
// Detects the installed products and records their sum (also 0).
void DetectSecuritySoftware();
// The detection thread's entry.
unsigned SecuritySoftwareThreadProc(void* parameter);
// The display names of the antivirus products the security center knows; none on any failure.
std::vector<std::wstring> QueryAntivirusDisplayNames();

// The SSID of the connected wireless network (the later of two connected interfaces); empty when
// there is none. Failures are logged. The SSIDs come from `source` (tests pass a fake).
class WifiSsid {
 public:
  explicit WifiSsid(std::unique_ptr<platform::SsidSource> source = platform::MakeHostSsidSource());
  const std::string& ssid() const { return ssid_; }

 private:
  std::string ssid_;
  std::unique_ptr<platform::WlanClient> client_;  // closed with the record
  std::vector<platform::WlanInterfaceInfo> interfaces_;
};
std::string GetWifiSsid();

// The folder (Windows path) of the module that holds this code; empty when it cannot be read.
std::wstring GetCurrentModulePath();
// The running executable's file name without its last extension ("a.b.exe" gives "a.b").
std::wstring GetExeBaseName();

// The user's ISO 3166 country code, "DEFAULT_VALUE" when it cannot be read.
std::wstring GetLocaleCountry();
// "<ISO 639 language>-<country>", each part "DEFAULT_VALUE" when it cannot be read.
std::wstring GetLocaleName();

// Substring test on copies lowered character by character; an empty part is always found.
bool ContainsNoCase(std::wstring_view text, std::wstring_view part);
bool ContainsNoCaseCStr(std::wstring_view text, const wchar_t* part);

}  // namespace sysinfo
