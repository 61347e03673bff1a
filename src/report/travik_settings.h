// Settings of the analytics SDK (section "travik"): where its log goes and the bounds that keep
// it from waiting or growing without end. The member initialisers are the built-in values. The
// section also holds the device identifier's wait (identity/device_id.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace report {

struct TravikSettings {
  // Folder of "travik_report.log" (Windows path); empty: the executable's folder.
  std::string log_dir;
  // How long a statement on the event store waits for another process's lock.
  uint32_t store_busy_timeout_ms = 5000;
  // Rows the event store keeps at most; beyond that the oldest rows of the lowest priority go.
  int64_t max_stored_events = 200000;
  // Longest whole upload attempt (resolution, connection, sending and the answer).
  uint32_t upload_attempt_ms = 10000;
  // The transport worker's pause between passes and the least time between two reloads of parked
  // events.
  uint32_t pass_pause_ms = 300;
  uint32_t reload_interval_ms = 5000;
};

void OverlaySettings(const nlohmann::json& j, TravikSettings& s);
TravikSettings GetTravikSettings();

}  // namespace report
