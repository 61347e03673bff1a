// The downloader's waits and bounds (settings section "teemo"); the member initialisers are the
// values the product runs with, tests shorten them.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace teemo {

struct TeemoSettings {
  std::int32_t stall_ms = 15000;             // a segment without a byte for this long is restarted
  std::int32_t max_tries = 5;                // tries of a segment (or the probe) in a row without progress
  std::int32_t max_restarts = 8;             // restarts of one segment in all, whatever progress was made
  std::int32_t give_up_ms = 60000;           // a download that gains no byte for this long ends
  std::int32_t retry_backoff_ms = 500;       // wait before the second try, doubled for each further one
  std::int32_t retry_backoff_max_ms = 8000;  // the longest wait between tries
  std::int32_t index_interval_ms = 40;       // how often the index is saved while data arrives
  std::int32_t progress_interval_ms = 200;   // how often progress is reported
  std::int32_t speed_interval_ms = 1000;     // how often the speed is reported
  std::int32_t max_redirects = 5;
};
void OverlaySettings(const nlohmann::json& j, TeemoSettings& s);
TeemoSettings LoadTeemoSettings();

}  // namespace teemo
