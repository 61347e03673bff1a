// The watchdog of the store's environment check: it asks the running store for its state until
// its web view is ready, then every pause whether the check is still alive, and tells the sink
// that the check timed out after 16 failed checks in a row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "engine/core/install_notify.h"

namespace engine {

// The store's answer to the store-state query.
struct StoreState {
  bool state = false;  // the environment check runs
  std::optional<bool> webview_loaded = false;
};
// "state" required, "webview_loaded" optional, both booleans; throws net::JsonReadError.
StoreState ReadStoreState(const nlohmann::json& answer);

bool IsWebviewReady();
bool IsEnvironmentCheckWorking();
// Runs until stop is requested, or until the time-out has been reported (event 11). Without
// store_was_running it first waits for the store's web view. Events reach the sink while it lives.
void CheckEnvironmentWatcher(std::stop_token stop, bool store_was_running, std::weak_ptr<IInstallNotify> sink);

}  // namespace engine
