/*
 * Builds the installer's analytics events. Each report function here sends through
 * ReportWithCommonParams, which adds the common keys read from the global configuration and hands
 * the event to net::EventReporter(). The error_code value is read when the event is sent, so a
 * report carries whatever code was set before the call. GetExeBaseName is a path helper and sends
 * nothing.
 */
#include "engine/core/report_stand_ins.h"

#include <fmt/format.h>

#include "app/global_config.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/core/install.h"
#include "platform/processes.h"

namespace engine {
namespace {

// Boolean parameters are sent as the text "1" or "0".
std::string Flag(bool set) { return set ? "1" : "0"; }

void ReportStageResult(std::int32_t stage, int result) {
  // Stages 2, 3 and 4 count as download stages. For example, a failed stage 3 goes out as
  // installer_download_complete with result -1, and stage 5 as installer_install_complete.
  const bool download = stage >= 2 && stage <= 4;
  ReportWithCommonParams(download ? "installer_download_complete" : "installer_install_complete",
                         {{"error_code", std::to_string(app::GetGlobalConfig().error_code.load())},
                          {"result", std::to_string(result)}});
}

void ReportDuration(const std::string& event, std::int64_t duration_ms) {
  ReportWithCommonParams(event, {{"error_code", std::to_string(app::GetGlobalConfig().error_code.load())},
                                 {"result", "0"},
                                 {"duration", std::to_string(duration_ms)}});
}

}  // namespace

void AddReportCommonParams(net::EventParams& params) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  // A missing build id is sent as "0" and a missing version as empty text, so the keys are always
  // present.
  params["build_id"] = std::to_string(install.build_id.value_or(0));
  params["installer_version"] = install.version.value_or("");
  params["from_source"] = config.merged_install_json;
  params["exp_id"] = config.GetExperimentId();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(config.engine_type);
  params["disk_strategy"] = std::to_string(config.disk_strategy);
  // Each bit of ctrl_flags becomes its own key, "1" when set: bit 2 relate-engine, bit 1 envtest,
  // bit 4 progress. For example, flags 6 give "1", "0", "1".
  params["is_relate_engine"] = Flag(config.ctrl_flags & 2);
  params["is_request_envtest"] = Flag(config.ctrl_flags & 1);
  params["is_show_progress"] = Flag(config.ctrl_flags & 4);
  params["from"] = std::to_string(config.from);
  params["is_update"] = Flag(config.use_outer_resource);
}

// The parameters are taken by value, so the common keys go into this copy. A common key overwrites
// a caller's key of the same name.
void ReportWithCommonParams(const std::string& event, net::EventParams params) {
  AddReportCommonParams(params);
  net::EventReporter()->Report(event, std::move(params));
}

void ReportInstallerStage(std::int32_t state, std::int32_t begin, std::int32_t type, std::int32_t duration_ms) {
  ReportWithCommonParams("installer_stage", {{"state", std::to_string(state)},
                                             {"begin", std::to_string(begin)},
                                             {"type", std::to_string(type)},
                                             {"duration", std::to_string(duration_ms)},
                                             {"error_code", std::to_string(app::GetGlobalConfig().error_code.load())}});
}

void ReportDownloadComplete(std::int64_t duration_ms) { ReportDuration("installer_download_complete", duration_ms); }

void ReportInstallComplete(std::int64_t duration_ms) { ReportDuration("installer_install_complete", duration_ms); }

void ReportStageFailed(std::int32_t stage) { ReportStageResult(stage, -1); }

void ReportStageCancelled(std::int32_t stage) { ReportStageResult(stage, -2); }

void ReportEngineInstallFailed(const std::string& message) {
  ReportWithCommonParams("engine_install_failed", {{"msg", message}});
}

void ReportInstallError(net::EventParams params) {
  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::int64_t started = config.install_start_time.load();
  // The start time is in 100-nanosecond units, so dividing by 10000 gives milliseconds: a
  // difference of 25,000,000 reports 2500. A start time still zero reports 0.
  const std::int64_t elapsed_ms = started == 0 ? 0 : (SystemTime100ns() - started) / 10000;
  // The page id depends only on whether an SDK product is set.
  params["page_id"] = config.sdk_product.empty() ? "popup_install" : "popup_sdk_install";
  params["card_id"] = "installing_card";
  params["current_component"] = config.GetCurrentComponent();
  params["error_code"] = std::to_string(config.error_code.load());
  params["detail_code_0"] = std::to_string(config.detail_code_0.load());
  params["detail_code_1"] = std::to_string(config.detail_code_1.load());
  params["detail_code_2"] = std::to_string(config.detail_code_2.load());
  params["detail_code_3"] = std::to_string(config.detail_code_3.load());
  params["error_message"] = config.GetErrorMessage();
  params["error_message_1"] = config.GetErrorMessage1();
  params["error_message_2"] = config.GetErrorMessage2();
  params["duration_time"] = std::to_string(elapsed_ms);
  ReportWithCommonParams("jq_error", std::move(params));
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportWithCommonParams("installer_launch_store", {{"result", Flag(result)}, {"protocol", protocol}});
}

void ReportUpdateEnd(std::int32_t result) {
  ReportWithCommonParams("installer_update_end", {{"result", std::to_string(result)}});
}

void ReportUpdateException(std::int32_t type) {
  ReportWithCommonParams("installer_update_exception", {{"type", std::to_string(type)}});
}

std::wstring GetExeBaseName() {
  std::wstring name = platform::OwnExecutablePath();
  // The folder is cut first at either kind of separator, so a dot in a folder name is never taken
  // as the extension. For example, "C:\dir.x/setup.v2.exe" becomes "setup.v2".
  if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
  return name;
}

}  // namespace engine
