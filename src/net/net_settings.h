// The "net" section of the settings document: server hosts, the CA bundle and the proxy settings
// the fallback stack discovers when a direct send fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"

namespace net {

struct NetSettings {
  std::string production_host = "api.kestrun.corvane.com";  // host[:port] of the server APIs
  std::string test_host = "api-test.kestrun.corvane.com";   // used while "api_debug_mode" is on
  std::string ca_bundle;  // PEM file of trusted CAs; empty: the system store
  // The user's proxy settings: an auto-config script URL, or a named proxy with its bypass list.
  std::string proxy_auto_config_url;
  std::string proxy;
  std::string proxy_bypass;
  // A libcurl download that moves no byte for this long ends with a time-out.
  std::int32_t download_stall_seconds = 60;
  // Every other request, of either stack: no byte for stall_seconds, or not done within
  // request_deadline_seconds, ends it. A caller's time-out of 0 means these bounds.
  std::int32_t stall_seconds = 30;
  std::int32_t request_deadline_seconds = 120;
  // A reply body longer than this ends its transfer with an error (the JSON parser's own bound).
  std::int64_t max_reply_bytes = static_cast<std::int64_t>(base::JsonLimits{}.max_bytes);
  // Connecting to a server, TLS handshake included, of a server API call (and of a request of the
  // fallback stack that names no connect time-out of its own).
  std::int32_t connect_seconds = 10;
  // A download ends, whatever progress it makes, once it has taken this allowance plus its size at
  // this floor speed (DownloadTimeAllowed): a backstop far below real links, so that a slow
  // customer's download finishes.
  std::int32_t download_allowance_seconds = 60;
  std::int64_t download_floor_bytes_per_second = 4096;
  // Every attempt of a transfer, of either stack and the segmented downloader: one that moves fewer
  // than low_speed_bytes_per_second on average over any low_speed_seconds ends as a stall (a
  // trickling server), and is tried again as a stall is.
  std::int64_t low_speed_bytes_per_second = 1024;
  std::int32_t low_speed_seconds = 60;
};
void OverlaySettings(const nlohmann::json& j, NetSettings& s);
NetSettings LoadNetSettings();

// How long a download of `bytes` may take in all: "download_allowance_seconds" plus the time the
// bytes take at "download_floor_bytes_per_second".
std::chrono::milliseconds DownloadTimeAllowed(std::uint64_t bytes);

// Whether the "api_debug_mode" switch is on; read for every request. Until the registry reader is
// wired in, the source answers false; tests install their own.
bool IsApiDebugMode();
void SetApiDebugModeSource(std::function<bool()> source);

// "https://" and the production host, or the test host while the switch is on.
std::string ApiBaseUrl();

}  // namespace net
