// Settings of the system-information folder (section "sysinfo").
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sysinfo {

struct SysinfoSettings {
  // The installer's analytics application key, also handed to the identifier library.
  std::string app_key = "K3RT9PQZ6YVX2HLC";
  // The request value the virtualization driver's interface expects with its query.
  std::uint32_t vt_driver_request = 0x56540001u;
};
void OverlaySettings(const nlohmann::json& j, SysinfoSettings& s);
SysinfoSettings LoadSysinfoSettings();

}  // namespace sysinfo
