/*
 * Reads the "net" settings section over the struct's defaults, and derives from it a download's
 * time allowance and the API base URL. OverlaySettings copies each key given with a usable type
 * onto the struct, with bounds where named. LoadNetSettings reloads through the platform loader on
 * every call, so each caller sees current values. The debug switch is a replaceable callback
 * guarded by a mutex.
 */
#include "net/net_settings.h"

#include <algorithm>
#include <mutex>

#include "platform/settings.h"

namespace net {

void OverlaySettings(const nlohmann::json& j, NetSettings& s) {
  platform::OverlayHost(j, "production_host", s.production_host);
  platform::OverlayHost(j, "test_host", s.test_host);
  platform::OverlayPath(j, "ca_bundle", s.ca_bundle, platform::SettingPath::kHostFile);
  platform::Overlay(j, "proxy_auto_config_url", s.proxy_auto_config_url);
  platform::Overlay(j, "proxy", s.proxy);
  platform::Overlay(j, "proxy_bypass", s.proxy_bypass);
  // Times, sizes and rates must be at least 1. low_speed_bytes_per_second has only an upper bound
  // of 2^30, and low_speed_seconds is capped at one day. download_allowance_seconds has no bound
  // here, and DownloadTimeAllowed clamps it to at least 0.
  platform::Overlay(j, "download_stall_seconds", s.download_stall_seconds, {.min = 1});
  platform::Overlay(j, "stall_seconds", s.stall_seconds, {.min = 1});
  platform::Overlay(j, "request_deadline_seconds", s.request_deadline_seconds, {.min = 1});
  platform::Overlay(j, "max_reply_bytes", s.max_reply_bytes, {.min = 1});
  platform::Overlay(j, "connect_seconds", s.connect_seconds, {.min = 1});
  platform::Overlay(j, "download_allowance_seconds", s.download_allowance_seconds);
  platform::Overlay(j, "download_floor_bytes_per_second", s.download_floor_bytes_per_second, {.min = 1});
  platform::Overlay(j, "low_speed_bytes_per_second", s.low_speed_bytes_per_second, {.max = 1 << 30});
  platform::Overlay(j, "low_speed_seconds", s.low_speed_seconds, {.min = 1, .max = 86400});
}

namespace {
// Registers the section's type at static initialisation. The bool exists only so the call runs.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<NetSettings>("net");
}  // namespace

NetSettings LoadNetSettings() { return platform::LoadSettings<NetSettings>("net"); }

std::chrono::milliseconds DownloadTimeAllowed(std::uint64_t bytes) {
  const NetSettings s = LoadNetSettings();
  // Clamping the floor to at least 1 keeps both divisions below from dividing by zero.
  const auto floor = static_cast<std::uint64_t>(std::max<std::int64_t>(1, s.download_floor_bytes_per_second));
  // Whole seconds times 1000 plus the remainder's share avoids computing bytes*1000, which could
  // overflow. Example at 4096 B/s: 5000 bytes gives 1*1000 + 904*1000/4096 = 1220 ms, and 1 GiB
  // gives 262144000 ms.
  const std::uint64_t transfer_ms = bytes / floor * 1000 + bytes % floor * 1000 / floor;
  return std::chrono::seconds(std::max(0, s.download_allowance_seconds)) + std::chrono::milliseconds(transfer_ms);
}

namespace {
std::mutex g_debug_mutex;
std::function<bool()> g_debug_source;
}  // namespace

bool IsApiDebugMode() {
  // The callback is copied under the lock and called after the lock is released, so a slow or
  // re-entrant source never holds the mutex. No source means off.
  std::function<bool()> source;
  {
    std::lock_guard lock(g_debug_mutex);
    source = g_debug_source;
  }
  return source ? source() : false;
}

void SetApiDebugModeSource(std::function<bool()> source) {
  std::lock_guard lock(g_debug_mutex);
  g_debug_source = std::move(source);
}

std::string ApiBaseUrl() {
  const NetSettings s = LoadNetSettings();
  return "https://" + (IsApiDebugMode() ? s.test_host : s.production_host);
}

}  // namespace net
