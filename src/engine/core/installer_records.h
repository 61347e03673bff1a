// Reading the store's messages to the installer. A required key must be present and every key of
// the stated JSON kind: a string never accepts a number, an integer never a string or a boolean.
// Readers throw net::JsonReadError with a text for the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/core/install_notify.h"

namespace engine {

// The store's environment check (message 50005): 1 running, 2 cancelled, 3 passed, 4 failed.
struct CheckEnvironmentResultMessage {
  std::int32_t result = 0;
  std::optional<std::string> msg;
};

// A second installer asks a download-only installer to stop (query 50001).
struct QueryStopDownloadRecord {
  std::optional<std::uint64_t> channel_id;
};

InstallerAppInstallState ReadInstallerAppInstallState(const nlohmann::json& data);
UserInstallCtrl ReadUserInstallCtrl(const nlohmann::json& data);
InstallerParams ReadInstallerParams(const nlohmann::json& data);
CheckEnvironmentResultMessage ReadCheckEnvironmentResult(const nlohmann::json& data);
// Null data reads as a query without a channel id.
QueryStopDownloadRecord ReadQueryStopDownload(const nlohmann::json& data);
bool ReadBool(const nlohmann::json& value, std::string_view key);
std::int32_t ReadInt32(const nlohmann::json& value, std::string_view key);

// The entry points of the store's messages: false when the data could not be read (logged) and
// the sink got nothing.
bool HandleAppInstallStateMessage(IInstallNotify& sink, const nlohmann::json& data);
bool HandleInstallCtrlMessage(IInstallNotify& sink, const nlohmann::json& data);
bool HandleInstallerParamsMessage(IInstallNotify& sink, const nlohmann::json& data);
bool HandleCheckEnvironmentResultMessage(IInstallNotify& sink, const nlohmann::json& data);

// Result 1 marks the check alive; 2, 3 and 4 become events 10, 9 and 12; others do nothing.
void HandleCheckEnvironmentResult(IInstallNotify& sink, const CheckEnvironmentResultMessage& message);
// Stops this installer through the sink when the query names its channel (or neither names one).
// Data it cannot read is logged and changes nothing.
// The answer is always null.
nlohmann::json HandleStopDownloadQuery(IInstallNotify& sink, const nlohmann::json& data);

}  // namespace engine
