/*
 * End-to-end tests drive the installer's message box and feedback tip box through a headless UI
 * driver. Each test registers a callback with driver.OnModal (or queues a click with AnswerModal)
 * before the blocking Show call. The callback reads controls and clicks a button, which ends the
 * modal loop and decides Show's return value. SetUp sends opened links to a copy of the fixture
 * program that appends each one to a JSON-lines file, and sends network traffic to a loopback
 * diagnosis back end. Together these let tests check opened links, clipboard text and uploads.
 */
#include "ui/installer/message_box.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "ipc/ipc_context.h"
#include "platform/clipboard.h"
#include "sandbox_env.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tests/support/sysinfo/diagnosis_setup.h"
#include "tools/fake-store/fake_store_process.h"
#include "ui/installer/existing_install.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::installer {
namespace {

constexpr const wchar_t* kBox = L"kestrun_install_messagebox";
constexpr const wchar_t* kFeedback = L"kestrun_install_feedback_box";

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skins come from the embedded archive and no real display is used, so boxes can open in a
    // test process.
    ui::toolkit::testing::UseEmbeddedSkinsHeadless();
    // Links open through a recording copy of the fixture program; a diagnosis packs with the codec
    // library, exports the fixture journal and uploads to the back end on loopback.
    auto& inst = app::MultiInst::Instance();
    inst.Init(L"Kestrun");
    // The archive library goes into version folder 1 of the instance initialised just above, which
    // the diagnosis packer uses.
    sysinfo::testing::PlaceArchiveLibrary(inst.GetVersionFolder(1, true));
    const auto dir = testsupport::MakeTempDir("opener");
    chmod(dir.c_str(), 0777);
    opener_ = dir / "opener";
    opened_ = dir / "opened.jsonl";
    std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, opener_);
    // The copied fixture reads this sidecar file next to itself, and its "record" key names the
    // file each run appends to. Opened() reads that file.
    std::ofstream(opener_.string() + ".fixture.json") << nlohmann::json{{"record", opened_.string()}}.dump();
    const auto journal = sysinfo::testing::ScriptedProgram("journalctl", {{"stdout", sysinfo::testing::kExportText}});
    testsupport::UseSettings({{"platform", {{"url_opener", opener_.string()}, {"journalctl", journal.string()}}},
                              {"net", back_end_.NetSettings()},
                              {"feedback", {{"page_host", "127.0.0.1:9"}}}});
    // The group link that the join button and the feedback label are expected to open.
    group_.kw_group_link = "https://127.0.0.1/join";
  }
  // The links opened so far; each opener run is waited for.
  std::vector<std::string> Opened() {
    std::vector<std::string> links;
    // Polls up to 500 times at 10 ms, about 5 s, because the opener runs as a separate process. It
    // re-reads the whole file each time and returns empty if nothing was recorded by then.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(opened_);
      links.clear();
      // Each record is a JSON array whose element 1 is the opened link.
      for (std::string line; std::getline(in, line);) links.push_back(nlohmann::json::parse(line).at(1).get<std::string>());
      if (!links.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return links;
  }
  // The remote path a diagnosis put on the clipboard; empty when the clipboard holds no diagnosis.
  static std::string ClipboardDiagnosisPath() {
    const std::string head = "Diagnosis Path: ";
    const std::string text = platform::GetClipboardData(platform::kClipboardText).value_or("");
    if (!text.starts_with(head)) return {};
    // For "Diagnosis Path: kestrun/diagnosis/x\n..." this gives "kestrun/diagnosis/x". With no
    // newline, find gives npos, the length overflows, and substr clamps it to the end.
    return text.substr(head.size(), text.find('\n') - head.size());
  }
  // The started diagnosis arrives under the clipboard's path (the worker is done before the test ends).
  void ExpectDiagnosisUploaded() {
    const std::string path = ClipboardDiagnosisPath();
    EXPECT_TRUE(path.starts_with("kestrun/diagnosis/")) << path;
    // WaitForUploads blocks, so a diagnosis worker still running after the box closes has time to
    // finish.
    ASSERT_TRUE(back_end_.WaitForUploads(1));
    EXPECT_EQ(back_end_.Uploads()[0].target, "/upload/callback_log?remote_path=" + path);
  }

  // Built before SetUp runs, so NetSettings() already names its loopback address when the settings
  // are written.
  sysinfo::testing::DiagnosisBackEnd back_end_;
  ui::toolkit::testing::Driver driver;
  net::KWGroupCfg group_;
  std::filesystem::path opener_;
  std::filesystem::path opened_;
};

TEST_F(MessageBoxTest, ButtonsTextsAndResults) {
  struct Case {
    std::wstring confirm, cancel;
    const wchar_t* click;
    int result;
    // Padding is 86 when the cancel button is also shown and 196 when confirm is alone or hidden.
    int confirm_left;  // the confirm button's left padding
  };
  const Case cases[] = {
      {L"退出", L"取消", L"confirm_btn", kBoxConfirm, 86},
      {L"退出", L"取消", L"cancel_btn", kBoxCancel, 86},
      {L"退出", L"取消", L"close_btn", kBoxClose, 86},
      {L"确认", L"", L"confirm_btn", kBoxConfirm, 196},
      {L"", L"", L"close_btn", kBoxClose, 196},
  };
  for (const auto& c : cases) {
    ui::toolkit::testing::ControlState confirm, cancel, title, content;
    // Controls are read before the click because the click closes the box.
    driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
      confirm = driver.Read(kBox, L"confirm_btn");
      cancel = driver.Read(kBox, L"cancel_btn");
      title = driver.Read(kBox, L"title_label");
      content = driver.Read(kBox, L"content_label");
      EXPECT_TRUE(driver.Click(kBox, c.click));
    });
    // Returns only after the callback's click ends the modal loop. The result is the clicked
    // button's code.
    EXPECT_EQ(TinyMessageBox::ShowMessageBox(0, "quit_install_card", "install_start_card", L"退出安装",
                                             L"确定要退出安装CorvaneLumora程序吗？", group_, c.confirm, c.cancel),
              c.result);
    EXPECT_EQ(title.text, L"退出安装");
    EXPECT_EQ(content.text, L"确定要退出安装CorvaneLumora程序吗？");
    EXPECT_EQ(confirm.shown, !c.confirm.empty());
    EXPECT_EQ(confirm.text, c.confirm);
    EXPECT_EQ(cancel.shown, !c.cancel.empty());
    EXPECT_EQ(confirm.padding.left, c.confirm_left);
    // No queued modal answer may be left over for the next case.
    EXPECT_EQ(driver.PendingAnswers(), 0u);
  }
}

TEST_F(MessageBoxTest, FeedbackLinkOpensTheGroupWithADiagnosisAndTheBoxStays) {
  driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
    EXPECT_TRUE(driver.Click(kBox, L"feedback_label"));
    // The link opens while the box is still open, since the next click still finds close_btn.
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1/join"});
    EXPECT_TRUE(driver.Click(kBox, L"close_btn"));
  });
  // kBoxClose shows the box stayed up after the link until close_btn was pressed.
  EXPECT_EQ(TinyMessageBox::ShowMessageBox(0, "check_env_cancel_card", "installing_card", L"已为你取消安装",
                                           L"期待您再次回来", group_, L"完成", L""),
            kBoxClose);
  ExpectDiagnosisUploaded();
}

TEST_F(MessageBoxTest, FeedbackTipBoxRoutesWithoutDiagnosis) {
  struct Case {
    const wchar_t* click;
    int result;
    std::string opened;  // the start of the one link opened; empty: none
    std::string carries;  // a text the link holds
  };
  const Case cases[] = {
      {L"joinkw_btn", kBoxConfirm, "https://127.0.0.1/join", "join"},
      // The page carries the install's error codes instead of a diagnosis path.
      {L"forum_btn", kBoxCancel, "https://127.0.0.1:9/product/440012?", "%7Ccode-0-d0-0-d1-0-d2-0-d3-0%7C"},
      {L"close_btn", kBoxClose, "", ""},
  };
  for (const auto& c : cases) {
    // Removing the record file lets each case see only its own opens, and lets the close case
    // check that nothing was written.
    std::filesystem::remove(opened_);
    driver.OnModal(kFeedback, [&](ui::toolkit::WindowImplBase&) {
      // The diagnosis option starts selected, so this click turns it off. That is why the
      // clipboard stays empty and no upload is made.
      EXPECT_TRUE(driver.Click(kFeedback, L"diagnosis_option"));
      EXPECT_TRUE(driver.Click(kFeedback, c.click));
    });
    EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", group_), c.result);
    if (!c.opened.empty()) {
      const auto opened = Opened();
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_TRUE(opened[0].starts_with(c.opened)) << opened[0];
      EXPECT_NE(opened[0].find(c.carries), std::string::npos) << opened[0];
    } else {
      EXPECT_FALSE(std::filesystem::exists(opened_));
    }
  }
  EXPECT_EQ(platform::GetClipboardData(platform::kClipboardText), std::nullopt);
  EXPECT_TRUE(back_end_.Uploads().empty());
}

TEST_F(MessageBoxTest, FeedbackTipBoxReportsItsExposureAndTheDiagnosisChoice) {
  auto reporter = std::make_shared<net::testing::RecordingEventReporter>();
  net::SetEventReporter(reporter);
  struct Case {
    bool diagnosis;
    const char* setup;
  };
  // The first showing keeps the default selection (setup "enable"); the second clicks it off
  // first.
  for (const Case c : {Case{true, "enable"}, Case{false, "disable"}}) {
    driver.OnModal(kFeedback, [&](ui::toolkit::WindowImplBase&) {
      if (!c.diagnosis) {
        EXPECT_TRUE(driver.Click(kFeedback, L"diagnosis_option"));
      }
      EXPECT_EQ(driver.Read(kFeedback, L"diagnosis_option").selected, c.diagnosis);
      EXPECT_TRUE(driver.Click(kFeedback, L"joinkw_btn"));
    });
    EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", group_), kBoxConfirm);
    const auto events = reporter->Events();
    // The search runs from the end, so the second case checks its own click and not the first
    // showing's.
    const auto click = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "jq_clck"; });
    ASSERT_NE(click, events.rend());
    EXPECT_EQ(click->params.at("card_id"), "install_feedback_tip_card");
    EXPECT_EQ(click->params.at("element_id"), "joinkw_btn");
    EXPECT_EQ(click->params.at("source_card_id"), "installing_card");
    EXPECT_EQ(click->params.at("setup"), c.setup);
  }
  // Each showing reports the box's three elements shown and their end.
  int shown = 0, ended = 0;
  for (const auto& e : reporter->Events()) {
    shown += e.name == "jq_imp" && e.params.at("source_card_id") == "installing_card";
    ended += e.name == "jq_imp_end";
  }
  // Two showings times three shown elements gives 6 impressions and 6 ends.
  EXPECT_EQ(shown, 6);
  EXPECT_EQ(ended, 6);
  net::SetEventReporter(nullptr);
  // The kept option sent the group's link with a diagnosis.
  ExpectDiagnosisUploaded();
}

TEST_F(MessageBoxTest, ConfirmTellsTheSdkTheInstallIsCancelledExceptOnAdvice) {
  engine::testing::UseSessionUser();
  app::MultiInst::Instance().Init(L"Kestrun");
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  app::GetGlobalConfig().sdk_product = "sdkA";
  fakestore::FakeStoreProcess store({ipc::kDevevEza, nlohmann::json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  // The store's SDK listens in one namespace: of the two sends of a confirm, one reaches it.
  for (const char* card : {"install_failed_card", "removeable_tip_card", "install_ssd_tip_card", "quit_install_card"}) {
    // The queued answer clicks confirm as soon as the box appears, with no callback.
    driver.AnswerModal(kBox, L"confirm_btn");
    EXPECT_EQ(TinyMessageBox::ShowMessageBox(0, card, "installing_card", L"t", L"c", group_, L"确定", L""), kBoxConfirm);
  }
  // The two that reach it, then nothing more for a while.
  std::vector<std::string> states;
  // The first two windows wait up to 30 s each for one state packet. The final 1.5 s window must
  // see none, so a third packet would break the expected list. Other message ids are skipped; a
  // timed-out wait adds nothing.
  for (int wait_ms : {30000, 30000, 1500}) {
    while (const auto event = store.WaitFor("packet", wait_ms)) {
      if ((*event)["packet"]["msg_id"] != ipc::kMsgInstallerState) continue;
      states.push_back((*event)["packet"]["data"].get<std::string>());
      break;
    }
  }
  const std::string cancel = R"({"product_id":"sdkA","state":"cancel_install"})";
  // Four confirmed boxes must yield exactly two cancel states in total, compared as exact JSON
  // text.
  EXPECT_EQ(states, (std::vector<std::string>{cancel, cancel}));
}

TEST_F(MessageBoxTest, ExistingInstallIsToldThenTheRunningInstallerComesUp) {
  ui::toolkit::testing::RecordingWindow first(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_TRUE(first.Create(0, L"first", 0x86C80000, 0));
  first.ShowCommand(platform::kSwMinimize);
  // Pumping lets the minimize take effect before it is checked.
  driver.PumpUntilIdle();
  ASSERT_TRUE(first.IsMinimizedForTesting());
  ui::toolkit::testing::ControlState title, content, cancel;
  driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
    title = driver.Read(kBox, L"title_label");
    content = driver.Read(kBox, L"content_label");
    cancel = driver.Read(kBox, L"cancel_btn");
    EXPECT_TRUE(driver.Click(kBox, L"confirm_btn"));
  });
  // The callback confirms the notice. The second pump processes the restore of the first window
  // before its state is read.
  ShowExistingInstall(BuildExistingInstallNotice("sdkA"));
  driver.PumpUntilIdle();
  EXPECT_EQ(title.text, L"下载提示");
  EXPECT_EQ(content.text, L"检测到有另一安装进程运行中。");
  EXPECT_FALSE(cancel.shown);
  EXPECT_TRUE(first.IsVisible());
  EXPECT_FALSE(first.IsMinimizedForTesting());
}

}  // namespace
}  // namespace ui::installer
