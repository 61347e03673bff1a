// Processor count and power state as GetActiveProcessorCount and GetSystemPowerStatus give them:
// the processors from the C library, the power supplies from <sys>/class/power_supply.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint16_t ALL_PROCESSOR_GROUPS = 0xffff;

// The processors online (get_nprocs), else the configured ones; 0 when neither is known.
std::uint32_t GetActiveProcessorCount(std::uint16_t group_number);

inline constexpr std::uint8_t kAcLineOffline = 0;
inline constexpr std::uint8_t kAcLineOnline = 1;
inline constexpr std::uint8_t kAcLineUnknown = 255;
inline constexpr std::uint8_t kBatteryHigh = 1;
inline constexpr std::uint8_t kBatteryLow = 2;
inline constexpr std::uint8_t kBatteryCritical = 4;
inline constexpr std::uint8_t kBatteryCharging = 8;
inline constexpr std::uint8_t kBatteryNoSystemBattery = 128;

struct SystemPowerStatus {
  std::uint8_t ac_line_status = kAcLineUnknown;
  std::uint8_t battery_flag = kBatteryNoSystemBattery;
  std::uint8_t battery_life_percent = 255;  // 255: unknown
};

// A present "Battery" supply clears kBatteryNoSystemBattery; the first "Mains" supply's "online"
// is the line status (none: unknown). False when the supply folder cannot be listed.
bool GetSystemPowerStatus(SystemPowerStatus& status);

}  // namespace platform
