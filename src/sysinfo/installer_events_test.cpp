// The installer's events over the global configuration, recorded by the program's reporter seam.
#include "sysinfo/installer_events.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "tests/support/net/recording_event_reporter.h"

namespace sysinfo {
namespace {

// Fixture that installs a recorder as the global event reporter and resets the configuration
// fields the tests change. Each test therefore starts from install_ui 0, zero flags, error code
// and duration, and not authorized.
struct InstallerEventsTest : ::testing::Test {
  std::shared_ptr<net::testing::RecordingEventReporter> recorder =
      std::make_shared<net::testing::RecordingEventReporter>();

  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    // From here on every Report* call lands in the recorder.
    net::SetEventReporter(recorder);
    auto& config = app::GetGlobalConfig();
    config.install_ui = 0;
    config.ctrl_flags = 0;
    config.error_code = 0;
    config.install_duration = 0;
    config.authorized = false;
  }
  // Unsets the reporter so that no later code reports into this fixture's recorder.
  void TearDown() override { net::SetEventReporter(nullptr); }

  std::vector<net::testing::RecordingEventReporter::Event> Events() const { return recorder->Events(); }
  // "event:card:element" per event.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& e : Events()) {
      // An absent key prints as "-", which tells an event with no legacy key apart from one with
      // legacy "0".
      const auto get = [&](const char* key) { return e.params.count(key) ? e.params.at(key) : std::string("-"); };
      // The fourth field is the legacy key, so a line reads "event:card:element:legacy".
      lines.push_back(e.name + ":" + get("card_id") + ":" + get("element_id") + ":" + get("legacy"));
    }
    return lines;
  }
};

TEST_F(InstallerEventsTest, CommonKeysAllPresentFromTheConfiguration) {
  auto& config = app::GetGlobalConfig();
  // With flags 6, the assertions below expect new_install, is_relate_engine and is_show_progress
  // to be "1" and is_request_envtest to be "0".
  config.ctrl_flags = 6;
  config.sdk_product.clear();
  config.UpdateInstallConfig([](app::InstallConfig& c) {
    c.app_id = "com.example.app";
    // An app_type of -1 is reported as 4294967295, its unsigned 32-bit reading.
    c.app_type = -1;
    c.channel_id = 2101;
  });
  ReportLaunchStore(true, "kestrun://open");
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& p = events[0].params;
  for (const char* key : {"appid", "apptype", "channel_id", "build_id", "installer_version", "from_source",
                          "new_install", "exp_id", "sdk_product", "engine_type", "brand_code", "disk_strategy",
                          "is_relate_engine", "is_request_envtest", "is_show_progress", "from", "is_update"}) {
    EXPECT_TRUE(p.count(key)) << key;
  }
  // The seventeen common keys plus the event's own result and protocol, with nothing extra.
  EXPECT_EQ(p.size(), 17u + 2u);
  EXPECT_EQ(p.at("appid"), "com.example.app");
  EXPECT_EQ(p.at("apptype"), "4294967295");
  EXPECT_EQ(p.at("channel_id"), "2101");
  EXPECT_EQ(p.at("new_install"), "1");
  EXPECT_EQ(p.at("brand_code"), "0");
  EXPECT_EQ(p.at("disk_strategy"), "-1");
  EXPECT_EQ(p.at("sdk_product"), "");
  EXPECT_EQ(p.at("is_request_envtest"), "0");
  EXPECT_EQ(p.at("is_relate_engine"), "1");
  EXPECT_EQ(p.at("is_show_progress"), "1");
  EXPECT_EQ(p.at("result"), "1");
  EXPECT_EQ(p.at("protocol"), "kestrun://open");
}

TEST_F(InstallerEventsTest, PageIdFollowsInstallUi) {
  // Only install_ui 1 selects the SDK page; 0 and 2 both report the ordinary install page.
  for (const auto& [ui, page] : std::vector<std::pair<int, std::string>>{{1, "popup_sdk_install"}, {0, "popup_install"},
                                                                         {2, "popup_install"}}) {
    app::GetGlobalConfig().install_ui = ui;
    ReportClick("install_start_card", "install_btn");
    EXPECT_EQ(Events().back().params.at("page_id"), page) << ui;
  }
  app::GetGlobalConfig().sdk_product = "Wendrix";  // not what decides the page
  app::GetGlobalConfig().install_ui = 0;
  ReportInstallError();
  EXPECT_EQ(Events().back().params.at("page_id"), "popup_install");
}

TEST_F(InstallerEventsTest, ClosingWindowCardSetsInBothPages) {
  auto& config = app::GetGlobalConfig();
  config.authorized = true;
  config.UpdateInstallConfig([](app::InstallConfig& c) {
    c.create_start_menu_link = 0;
    c.create_desktop_link = 1;
    c.auto_start_market = 1;
  });
  // With start menu 0 and desktop 1, the custom card's four elements come out in order, and the
  // two link options carry setup "disable" and "enable".
  ReportCardExposure({"custom_install_card", false});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"jq_imp_end:custom_install_card:browse_btn:-",
                                               "jq_imp_end:custom_install_card:start_menu_option:-",
                                               "jq_imp_end:custom_install_card:desktop_link_option:-",
                                               "jq_imp_end:custom_install_card:auto_start_option:-"}));
  // Event 1 is the start-menu option and event 2 the desktop-link option.
  EXPECT_EQ(Events()[1].params.at("setup"), "disable");
  EXPECT_EQ(Events()[2].params.at("setup"), "enable");

  // On the SDK page the custom card reports nothing, while the legacy start card reports five
  // elements, each with legacy "1".
  config.install_ui = 1;
  const std::size_t before = Events().size();
  ReportCardExposure({"custom_install_card", false});
  EXPECT_EQ(Events().size(), before);  // the SDK page has no custom card
  ReportCardExposure({"install_start_card", true});
  const auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"jq_imp_end:install_start_card:install_btn:1",
                                      "jq_imp_end:install_start_card:cancel_btn:1",
                                      "jq_imp_end:install_start_card:authorize_option:1",
                                      "jq_imp_end:install_start_card:terms_label:1",
                                      "jq_imp_end:install_start_card:close_btn:1"}));
  // Index before + 2 is the authorize option, which is enabled because authorized was set true
  // above.
  EXPECT_EQ(Events()[before + 2].params.at("setup"), "enable");
}

TEST_F(InstallerEventsTest, StartCardWithWindowButtonsFirst) {
  // For a shown, non-legacy start card the two window buttons come first, then the card's four
  // elements, all with legacy "0".
  ReportStartCardExposure(true, false);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"jq_imp:install_start_card:close_btn:0",
                                               "jq_imp:install_start_card:mini_btn:0",
                                               "jq_imp:install_start_card:install_btn:0",
                                               "jq_imp:install_start_card:authorize_option:0",
                                               "jq_imp:install_start_card:terms_label:0",
                                               "jq_imp:install_start_card:expand_btn:0"}));
  // Index 3 is the authorize option; authorized is false from SetUp, so setup is "disable".
  EXPECT_EQ(Events()[3].params.at("setup"), "disable");
}

TEST_F(InstallerEventsTest, InstallingCardEndCarriesResultAndElapsedTime) {
  // Showing the card reports no result and no elapsed time; only the closing call adds them.
  ReportInstallingCardExposure(true);
  for (const auto& e : Events()) {
    EXPECT_FALSE(e.params.count("error_code")) << e.params.at("element_id");
    EXPECT_FALSE(e.params.count("duration_time"));
  }
  ReportInstallingCardExposure(false);
  // With install_duration 0 the closing call still carries duration_time, as "0".
  EXPECT_EQ(Events().back().params.at("duration_time"), "0");
  app::GetGlobalConfig().error_code = 5;
  app::GetGlobalConfig().install_duration = 123456789;  // 100-ns units
  ReportInstallingCardExposure(false);
  const auto events = Events();
  EXPECT_EQ(events.back().name, "jq_imp_end");
  EXPECT_EQ(events.back().params.at("element_id"), "feedback_label");
  EXPECT_EQ(events.back().params.at("error_code"), "5");
  // The duration is divided by 10000, from 100-ns units to milliseconds, and truncated, so
  // 123456789 gives 12345.
  EXPECT_EQ(events.back().params.at("duration_time"), "12345");
  EXPECT_EQ(events.size(), 12u);  // four elements, three times
}

TEST_F(InstallerEventsTest, StageOutcomesPickTheirEvent) {
  struct Case {
    std::int32_t stage;
    bool cancelled;
    const char* event;
    const char* result;
  };
  // Stages 2 to 4 land in the download event and higher stages, such as 5 or 100, in the install
  // event. A failure reports result -1 and a cancellation -2.
  const Case cases[] = {{2, false, "installer_download_complete", "-1"},
                        {4, false, "installer_download_complete", "-1"},
                        {5, false, "installer_install_complete", "-1"},
                        {100, false, "installer_install_complete", "-1"},
                        {3, true, "installer_download_complete", "-2"},
                        {6, true, "installer_install_complete", "-2"}};
  for (const Case& c : cases) {
    c.cancelled ? ReportStageCancelled(c.stage) : ReportStageFailed(c.stage);
    EXPECT_EQ(Events().back().name, c.event) << c.stage;
    EXPECT_EQ(Events().back().params.at("result"), c.result) << c.stage;
  }
}

TEST_F(InstallerEventsTest, QuitCardConfirmCarriesTheElapsedTime) {
  // 20000 units of 100 ns divided by 10000 give a duration_time of "2".
  app::GetGlobalConfig().install_duration = 20000;
  // Only the confirm button on the quit card carries the elapsed time; the cancel button and other
  // cards do not.
  ReportQuitCardClick("quit_install_card", "installing_card", "confirm_btn");
  ReportQuitCardClick("quit_install_card", "installing_card", "cancel_btn");
  ReportQuitCardClick("other_card", "installing_card", "confirm_btn");
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "jq_clck");
  EXPECT_EQ(events[0].params.at("duration_time"), "2");
  EXPECT_EQ(events[0].params.at("source_card_id"), "installing_card");
  EXPECT_FALSE(events[1].params.count("duration_time"));
  EXPECT_FALSE(events[2].params.count("duration_time"));
}

TEST_F(InstallerEventsTest, FeedbackTipElementsAndTheStageAndUpdateEvents) {
  ReportFeedbackTipEvent(true, "install_feedback_tip_card", "installing_card");
  ReportFeedbackTipEvent(false, "install_fail_card", "installing_card");
  // The shown tip card reports three elements and the failure card five.
  EXPECT_EQ(Events().size(), 3u + 5u);
  // Bools are written as "1" or "0" and integers in decimal.
  ReportInstallerStage(1, true, 3, 0);
  auto p = Events().back().params;
  EXPECT_EQ(p.at("state"), "1");
  EXPECT_EQ(p.at("begin"), "1");
  EXPECT_EQ(p.at("type"), "3");
  ReportEngineInstallFailed("extract error");
  EXPECT_EQ(Events().back().params.at("msg"), "extract error");
  ReportUpdateEnd(2);
  EXPECT_EQ(Events().back().name, "installer_update_end");
  EXPECT_EQ(Events().back().params.at("result"), "2");
  ReportUpdateException(3);
  EXPECT_EQ(Events().back().name, "installer_update_exception");
  EXPECT_EQ(Events().back().params.at("type"), "3");
  // The three bools map to is_ssd, is_current_disk_content_sufficient and
  // is_recommended_drive_letter, and storage maps to drive_current_storage.
  ReportInstallToDisk("D", true, false, true, "com.example", "120GB");
  p = Events().back().params;
  EXPECT_EQ(Events().back().name, "install_to_disk_event");
  EXPECT_EQ(p.at("is_ssd"), "1");
  EXPECT_EQ(p.at("is_current_disk_content_sufficient"), "0");
  EXPECT_EQ(p.at("is_recommended_drive_letter"), "1");
  EXPECT_EQ(p.at("drive_current_storage"), "120GB");
}

}  // namespace
}  // namespace sysinfo
