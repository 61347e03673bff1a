#include "net/net_settings.h"

#include <mutex>

#include "platform/settings.h"

namespace net {

void OverlaySettings(const nlohmann::json& j, NetSettings& s) {
  platform::Overlay(j, "production_host", s.production_host);
  platform::Overlay(j, "test_host", s.test_host);
  platform::Overlay(j, "ca_bundle", s.ca_bundle);
  platform::Overlay(j, "proxy_auto_config_url", s.proxy_auto_config_url);
  platform::Overlay(j, "proxy", s.proxy);
  platform::Overlay(j, "proxy_bypass", s.proxy_bypass);
  platform::Overlay(j, "download_stall_seconds", s.download_stall_seconds);
  platform::Overlay(j, "stall_seconds", s.stall_seconds);
  platform::Overlay(j, "request_deadline_seconds", s.request_deadline_seconds);
  platform::Overlay(j, "max_reply_bytes", s.max_reply_bytes);
}

NetSettings LoadNetSettings() { return platform::LoadSettings<NetSettings>("net"); }

namespace {
std::mutex g_debug_mutex;
std::function<bool()> g_debug_source;
}  // namespace

bool IsApiDebugMode() {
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
