/*
 * Reads the processor count from the C library and the power state from sysfs.
 * GetSystemPowerStatus lists the power_supply folder and reads each supply's type. It takes the
 * first present battery for the charge flag and percent, and the first mains supply for the line
 * status. Two helpers parse one number or build the flag.
 */
#include "platform/system_power.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>

#include "platform/proc_fs.h"

namespace platform {
namespace {

// Empty when the file cannot be read or is not one whole integer: from_chars must consume the
// whole text, so any byte after the digits gives nothing.
std::optional<int> ReadSupplyNumber(const std::string& supply, const char* attribute) {
  const auto text = ReadSysFile("class/power_supply/" + supply + "/" + attribute);
  if (!text) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::uint8_t BatteryFlag(const std::string& supply, std::optional<int> capacity) {
  std::uint8_t flag = 0;
  // Example: capacity 70 gives kBatteryHigh, 3 gives kBatteryCritical, 20 gives kBatteryLow and 50
  // gives 0; an unknown capacity leaves the charge bits clear.
  if (capacity) flag = *capacity > 66 ? kBatteryHigh : *capacity < 5 ? kBatteryCritical : *capacity < 33 ? kBatteryLow : 0;
  if (ReadSysFile("class/power_supply/" + supply + "/status") == std::optional<std::string>("Charging")) {
    flag |= kBatteryCharging;
  }
  return flag;
}

}  // namespace

std::uint32_t GetActiveProcessorCount(std::uint16_t /*group_number*/) {
  const int online = get_nprocs();
  if (online > 0) return static_cast<std::uint32_t>(online);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<std::uint32_t>(configured) : 0;
}

bool GetSystemPowerStatus(SystemPowerStatus& status) {
  int error = 0;
  const auto supplies = ListSysFolder("class/power_supply", error);
  if (!supplies) return false;
  // Reset, so nothing from the caller's value survives; an empty folder still returns true with
  // all fields unknown.
  status = SystemPowerStatus{};
  bool mains_seen = false;
  for (const std::string& supply : *supplies) {
    const auto type = ReadSysFile("class/power_supply/" + supply + "/type");
    // A supply with no readable "present" counts as present. BatteryFlag never returns
    // kBatteryNoSystemBattery, so the last test lets only the first present battery set the
    // fields.
    if (type == "Battery" && ReadSupplyNumber(supply, "present").value_or(1) != 0 &&
        status.battery_flag == kBatteryNoSystemBattery) {
      const auto capacity = ReadSupplyNumber(supply, "capacity");
      status.battery_flag = BatteryFlag(supply, capacity);
      // A capacity outside 0..100 leaves the percent at 255.
      if (capacity && *capacity >= 0 && *capacity <= 100) status.battery_life_percent = static_cast<std::uint8_t>(*capacity);
    } else if (type == "Mains" && !mains_seen) {
      mains_seen = true;
      if (const auto online = ReadSupplyNumber(supply, "online")) {
        status.ac_line_status = *online != 0 ? kAcLineOnline : kAcLineOffline;
      }
    }
  }
  return true;
}

}  // namespace platform
