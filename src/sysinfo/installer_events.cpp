/*
 * Builds and sends the installer's telemetry events through net::EventReporter. Nearly every event
 * goes through ReportWithCommonParams, which adds the install configuration's common keys before
 * sending. Exposure and click events carry page, card and element ids. The page id depends on
 * whether the SDK install UI is active, and card exposures send one event per element of the card,
 * some with the card's legacy flag. Other helpers report errors with the global detail codes and
 * messages, stage results and durations, the disk choice, the store launch and update outcomes.
 */
#include "sysinfo/installer_events.h"

#include <initializer_list>
#include <utility>

#include "app/global_config.h"
#include "app/install_state.h"

namespace sysinfo {
namespace {

// Card ids sent as card_id and compared against CurrentCard::card_id in ReportCardExposure.
constexpr std::string_view kInstallStartCard = "install_start_card";
constexpr std::string_view kCustomInstallCard = "custom_install_card";
constexpr std::string_view kInstallingCard = "installing_card";
constexpr std::string_view kInstallCompleteCard = "install_complete_card";

// Booleans go out as "1" or "0" text, since every parameter value is a string.
std::string Flag(bool set) { return set ? "1" : "0"; }
// Option elements report "enable" or "disable" under the key "setup".
std::string Setup(bool enabled) { return enabled ? "enable" : "disable"; }

// An install_ui of 1 selects the SDK page id and the SDK card sets in ReportCardExposure.
bool SdkPage() { return app::GetGlobalConfig().install_ui == 1; }
std::string PageId() { return SdkPage() ? "popup_sdk_install" : "popup_install"; }
// The global result code as decimal text, read at report time rather than captured earlier.
std::string ResultCode() { return std::to_string(app::GetGlobalConfig().error_code.load()); }
// The install's elapsed time in milliseconds (0 until it completed or failed).
std::string InstallDurationMs() { return std::to_string(app::GetGlobalConfig().install_duration.load() / 10000); }

void ReportStageResult(std::int32_t stage, int result) {
  // Stages 2 to 4 inclusive count as download stages. Any other stage, for example 1 or 5, is
  // reported under the install event name.
  const bool download = stage >= 2 && stage <= 4;
  ReportWithCommonParams(download ? "installer_download_complete" : "installer_install_complete",
       {{"error_code", ResultCode()}, {"result", std::to_string(result)}});
}

void ReportDuration(const std::string& event, std::int32_t duration_ms) {
  // Duration events always report result "0" alongside the current result code.
  ReportWithCommonParams(event, {{"error_code", ResultCode()}, {"result", "0"}, {"duration", std::to_string(duration_ms)}});
}

// One impression per element of a card set, each with its own extra keys.
struct Element {
  // Views the string literals at the call sites, which live for the whole program.
  std::string_view id;
  EventParams params;
  bool legacy = false;  // whether the set's legacy flag is added
};

void ReportElements(bool shown, std::string_view card_id, bool legacy, std::initializer_list<Element> elements) {
  for (const Element& element : elements) {
    // The legacy value comes from the card set; the element only decides whether it is attached.
    if (element.legacy) {
      ReportExposureLegacy(shown, card_id, element.id, legacy, element.params);
    } else {
      ReportExposure(shown, card_id, element.id, element.params);
    }
  }
}

EventParams SetupParam(bool enabled) { return {{"setup", Setup(enabled)}}; }
// A missing option counts as disabled, and any non-zero value as enabled.
bool Enabled(const std::optional<std::int32_t>& value) { return value.value_or(0) != 0; }

}  // namespace

void AddReportCommonParams(EventParams& params) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  // Missing optional fields become empty text or 0, so every common key is present in every event.
  params["appid"] = install.app_id.value_or("");
  // The app type is formatted as unsigned, so a negative value appears as its 32-bit unsigned
  // pattern.
  params["apptype"] = std::to_string(static_cast<std::uint32_t>(install.app_type.value_or(0)));
  params["channel_id"] = std::to_string(install.channel_id.value_or(0));
  params["build_id"] = std::to_string(install.build_id.value_or(0));
  params["installer_version"] = install.version.value_or("");
  params["from_source"] = config.merged_install_json;
  params["new_install"] = Flag(!app::IsAppStoreInstalled());
  params["exp_id"] = config.GetExperimentId();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(static_cast<std::uint32_t>(config.engine_type));
  // Always "0".
  params["brand_code"] = std::string("0");
  params["disk_strategy"] = std::to_string(config.disk_strategy);
  // Each control-flag bit becomes one key: 2 is_relate_engine, 1 is_request_envtest, 4
  // is_show_progress. Flags 5 give "0", "1" and "1" in that order.
  params["is_relate_engine"] = Flag(config.ctrl_flags & 2);
  params["is_request_envtest"] = Flag(config.ctrl_flags & 1);
  params["is_show_progress"] = Flag(config.ctrl_flags & 4);
  params["from"] = std::to_string(config.from);
  params["is_update"] = Flag(config.use_outer_resource);
}

void ReportWithCommonParams(const std::string& event, EventParams params) {
  // Common keys are assigned after the caller's keys, so a caller's key with the same name is
  // overwritten.
  AddReportCommonParams(params);
  net::EventReporter()->Report(event, std::move(params));
}

void ReportExposure(bool shown, std::string_view card_id, std::string_view element_id, EventParams params) {
  // Page, card and element ids overwrite any keys of the same name the caller passed.
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  // Only the end of the installing card's exposure carries the result code and the elapsed install
  // time. Its start and every other card do not.
  if (!shown && card_id == kInstallingCard) {
    params["error_code"] = ResultCode();
    params["duration_time"] = InstallDurationMs();
  }
  // shown chooses the event name: jq_imp when the card appears, jq_imp_end when it goes away.
  ReportWithCommonParams(shown ? "jq_imp" : "jq_imp_end", std::move(params));
}

void ReportExposureLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                          EventParams params) {
  // The flag is added before ReportExposure runs, so it travels with the page, card and element
  // ids.
  params["legacy"] = Flag(legacy);
  ReportExposure(shown, card_id, element_id, std::move(params));
}

void ReportClick(std::string_view card_id, std::string_view element_id, EventParams params) {
  // Clicks always go out as jq_clck. They carry no result code unless the caller adds one, as
  // ReportQuitCardClick does.
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  ReportWithCommonParams("jq_clck", std::move(params));
}

void ReportWindowButtonsExposure(bool shown, std::string_view card_id, bool legacy) {
  // Both window buttons always carry the card's legacy flag.
  ReportElements(shown, card_id, legacy, {{"close_btn", {}, true}, {"mini_btn", {}, true}});
}

void ReportStartCardExposure(bool shown, bool legacy) {
  ReportWindowButtonsExposure(shown, kInstallStartCard, legacy);
  // The authorize option's setup value follows the global authorized flag at report time, not when
  // the card was shown.
  ReportElements(shown, kInstallStartCard, legacy,
                 {{"install_btn", {}, true},
                  {"authorize_option", SetupParam(app::GetGlobalConfig().authorized.load()), true},
                  {"terms_label", {}, true},
                  {"expand_btn", {}, true}});
}

void ReportCustomCardExposure(bool shown) {
  const app::InstallConfig install = app::GetGlobalConfig().GetInstallConfig();
  // The custom card never attaches a legacy flag. Its option states come from the install
  // configuration's link and auto-start choices.
  ReportElements(shown, kCustomInstallCard, false,
                 {{"browse_btn", {}},
                  {"start_menu_option", SetupParam(Enabled(install.create_start_menu_link))},
                  {"desktop_link_option", SetupParam(Enabled(install.create_desktop_link))},
                  {"auto_start_option", SetupParam(Enabled(install.auto_start_market))}});
}

void ReportInstallingCardExposure(bool shown) {
  ReportWindowButtonsExposure(shown, kInstallingCard, false);
  // The installing card's feedback entries never carry the legacy flag, and neither do its window
  // buttons.
  ReportElements(shown, kInstallingCard, false, {{"feedback_icon", {}}, {"feedback_label", {}}});
}

void ReportCompleteCardExposure(bool shown, bool legacy) {
  ReportWindowButtonsExposure(shown, kInstallCompleteCard, legacy);
  ReportElements(shown, kInstallCompleteCard, legacy, {{"complete_btn", {}, true}});
}

void ReportSdkStartCardExposure(bool legacy) {
  // SDK cards are reported only with shown false, that is as jq_imp_end events.
  ReportElements(false, kInstallStartCard, legacy,
                 {{"install_btn", {}, true},
                  {"cancel_btn", {}, true},
                  {"authorize_option", SetupParam(app::GetGlobalConfig().authorized.load()), true},
                  {"terms_label", {}, true},
                  {"close_btn", {}, true}});
}

void ReportSdkInstallingCardExposure() {
  ReportElements(false, kInstallingCard, false, {{"none_element", {}}, {"close_btn", {}}});
}

void ReportCardExposure(const CurrentCard& card) {
  // On the SDK page only the start and installing cards report anything; other card ids are
  // ignored.
  if (SdkPage()) {
    if (card.card_id == kInstallStartCard) ReportSdkStartCardExposure(card.legacy);
    if (card.card_id == kInstallingCard) ReportSdkInstallingCardExposure();
    return;
  }
  // At most one branch matches a card id, and an unknown id reports nothing. Every report here is
  // an end-of-exposure event.
  if (card.card_id == kInstallStartCard) ReportStartCardExposure(false, card.legacy);
  if (card.card_id == kCustomInstallCard) ReportCustomCardExposure(false);
  if (card.card_id == kInstallingCard) ReportInstallingCardExposure(false);
  if (card.card_id == kInstallCompleteCard) ReportCompleteCardExposure(false, card.legacy);
}

void ReportFeedbackTipEvent(bool shown, std::string_view card_id, std::string_view source_card_id) {
  static constexpr std::string_view kTipElements[] = {"close_btn", "joinkw_btn", "forum_btn"};
  static constexpr std::string_view kBoxElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                      "feedback_icon"};
  // Each element gets a fresh parameter map with the source card and the current result code.
  const auto report = [&](std::string_view element) {
    ReportExposure(shown, card_id, element,
                   {{"source_card_id", std::string(source_card_id)}, {"error_code", ResultCode()}});
  };
  // The tip card reports its three elements, and any other card id reports the five-element box
  // set.
  if (card_id == "install_feedback_tip_card") {
    for (std::string_view element : kTipElements) report(element);
  } else {
    for (std::string_view element : kBoxElements) report(element);
  }
}

void ReportQuitCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                         EventParams params) {
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = ResultCode();
  // Only confirming the quit card adds the elapsed install time.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") params["duration_time"] = InstallDurationMs();
  ReportClick(card_id, element_id, std::move(params));
}

void ReportInstallError(EventParams params) {
  app::GlobalConfig& config = app::GetGlobalConfig();
  params["page_id"] = PageId();
  params["card_id"] = std::string(kInstallingCard);
  // Captures the current component, the global result and detail codes, and the three error
  // messages at the moment of the call.
  params["current_component"] = config.GetCurrentComponent();
  params["error_code"] = ResultCode();
  params["detail_code_0"] = std::to_string(config.detail_code_0.load());
  params["detail_code_1"] = std::to_string(config.detail_code_1.load());
  params["detail_code_2"] = std::to_string(config.detail_code_2.load());
  params["detail_code_3"] = std::to_string(config.detail_code_3.load());
  params["error_message"] = config.GetErrorMessage();
  params["error_message_1"] = config.GetErrorMessage1();
  params["error_message_2"] = config.GetErrorMessage2();
  params["duration_time"] = InstallDurationMs();
  ReportWithCommonParams("jq_error", std::move(params));
}

void ReportDownloadComplete(std::int32_t duration_ms) { ReportDuration("installer_download_complete", duration_ms); }

void ReportInstallComplete(std::int32_t duration_ms) { ReportDuration("installer_install_complete", duration_ms); }

// The result key is -1 for a failed stage and -2 for a cancelled one. The stage number only picks
// the event name.
void ReportStageFailed(std::int32_t stage) { ReportStageResult(stage, -1); }

void ReportStageCancelled(std::int32_t stage) { ReportStageResult(stage, -2); }

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportWithCommonParams("installer_launch_store", {{"result", Flag(result)}, {"protocol", protocol}});
}

void ReportEngineInstallFailed(const std::string& msg) {
  EventParams params;
  // Same as ReportWithCommonParams except that msg is set after the common keys.
  AddReportCommonParams(params);
  params["msg"] = msg;
  net::EventReporter()->Report("engine_install_failed", std::move(params));
}

void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms) {
  // The current result code is attached to every stage report, whether begin is set or not.
  ReportWithCommonParams("installer_stage", {{"state", std::to_string(state)},
                           {"begin", Flag(begin)},
                           {"type", std::to_string(type)},
                           {"duration", std::to_string(duration_ms)},
                           {"error_code", ResultCode()}});
}

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool sufficient, bool recommended,
                         const std::string& pkgname, const std::string& storage) {
  // The drive's three conditions go out as "1" or "0" flags; the letter, package name and storage
  // text are passed as given.
  ReportWithCommonParams("install_to_disk_event", {{"drive_letter", drive_letter},
                                 {"is_ssd", Flag(is_ssd)},
                                 {"is_current_disk_content_sufficient", Flag(sufficient)},
                                 {"is_recommended_drive_letter", Flag(recommended)},
                                 {"pkgname", pkgname},
                                 {"drive_current_storage", storage}});
}

// The result is sent as decimal text with the common keys only.
void ReportUpdateEnd(std::int32_t result) { ReportWithCommonParams("installer_update_end", {{"result", std::to_string(result)}}); }

void ReportUpdateException(std::int32_t type) {
  ReportWithCommonParams("installer_update_exception", {{"type", std::to_string(type)}});
}

}  // namespace sysinfo
