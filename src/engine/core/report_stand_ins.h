// The installer's analytics events and the machine helpers the engine reports with, in the form
// the engine calls them. They send through net::EventReporter() until the reporting part of the
// installer provides its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/event_reporter.h"

namespace engine {

// Adds the installer's common keys from the global configuration.
void AddReportCommonParams(net::EventParams& params);
// One event with the common keys added.
void ReportWithCommonParams(const std::string& event, net::EventParams params = {});
// "installer_stage": state 1 a component download, 3 a component install; begin 1 at its start.
void ReportInstallerStage(std::int32_t state, std::int32_t begin, std::int32_t type, std::int32_t duration_ms);
void ReportDownloadComplete(std::int64_t duration_ms);
void ReportInstallComplete(std::int64_t duration_ms);
// Result -1 (failed) or -2 (cancelled) in "installer_download_complete" for stages 2 to 4, else in
// "installer_install_complete".
void ReportStageFailed(std::int32_t stage);
void ReportStageCancelled(std::int32_t stage);
void ReportEngineInstallFailed(const std::string& message);
// "jq_error" with the failure's details from the global configuration, added to `params`.
void ReportInstallError(net::EventParams params = {});
// "installer_launch_store": whether the store was reached and the protocol text used.
void ReportLaunchStore(bool result, const std::string& protocol);
// "installer_update_end": 0 the newer installer was started, 1 not obtained, 2 not started.
void ReportUpdateEnd(std::int32_t result);
// "installer_update_exception": 1 this installer goes on, 2 another took the single-instance mutex,
// 3 the newer installer did not report in time.
void ReportUpdateException(std::int32_t type);

// The running executable's file name without its folder and its last extension.
std::wstring GetExeBaseName();

}  // namespace engine
