// The installer's own analytics events. Each function sets the event's keys, adds the installer's
// common keys and hands the event to the program's reporter (net::EventReporter()). Callable from
// any thread; nothing fails towards the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/event_reporter.h"

namespace sysinfo {

using EventParams = net::EventParams;

// The card a window shows, as the close of the window reports it.
struct CurrentCard {
  std::string card_id;
  bool legacy = false;
};

// Adds the seventeen common keys from the global configuration, replacing keys of the same name.
void AddReportCommonParams(EventParams& params);
// The event with the common keys added.
void ReportWithCommonParams(const std::string& event, EventParams params = {});

void ReportExposure(bool shown, std::string_view card_id, std::string_view element_id, EventParams params = {});
void ReportExposureLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                          EventParams params = {});
void ReportClick(std::string_view card_id, std::string_view element_id, EventParams params = {});
// The end impressions of the showing card's elements.
void ReportCardExposure(const CurrentCard& card);
void ReportWindowButtonsExposure(bool shown, std::string_view card_id, bool legacy);
void ReportStartCardExposure(bool shown, bool legacy);
void ReportCustomCardExposure(bool shown);
void ReportInstallingCardExposure(bool shown);
void ReportCompleteCardExposure(bool shown, bool legacy);
void ReportSdkStartCardExposure(bool legacy);
void ReportSdkInstallingCardExposure();
void ReportFeedbackTipEvent(bool shown, std::string_view card_id, std::string_view source_card_id);
void ReportQuitCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                         EventParams params = {});

// "jq_error" with the failure's details from the global configuration.
void ReportInstallError(EventParams params = {});
void ReportDownloadComplete(std::int32_t duration_ms);
void ReportInstallComplete(std::int32_t duration_ms);
// Result -1 (failed) or -2 (cancelled) in "installer_download_complete" for stages 2 to 4, else in
// "installer_install_complete".
void ReportStageFailed(std::int32_t stage);
void ReportStageCancelled(std::int32_t stage);
void ReportLaunchStore(bool result, const std::string& protocol);
void ReportEngineInstallFailed(const std::string& msg);
void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms);
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool sufficient, bool recommended,
                         const std::string& pkgname, const std::string& storage);
void ReportUpdateEnd(std::int32_t result);
void ReportUpdateException(std::int32_t type);

}  // namespace sysinfo
