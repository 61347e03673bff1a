// The windowed installer end to end under Xvfb: a sealed windowed channel run as the real program,
// driven from outside through its driver socket by tools/ui-driver, as a user and the other
// installers it meets see it. Each scenario keeps its screenshots in
// build/artifacts/ui/<scenario>/<process id>/.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/window_registry.h"
#include "tests/support/installer/windowed_run.h"

namespace {

using namespace installer::testing;

json WindowedChannel() { return {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 0}}; }

using WindowedInstallerTest = WindowedRunTest;

TEST_F(WindowedInstallerTest, TheStartPageAsksForConsentAndTheQuitBoxDecides) {
  auto installer = StartInstaller(WindowedChannel());
  const Scenario page(socket_, "start_page"), box(socket_, "quit_box");
  // The seven requests answer in order: answers[1] is the install button before consent,
  // answers[2] the start card, and answers[5] the same button after the click on authorize_option.
  const auto start = page.Do({Op("wait", kMain), Op("read", kMain, "install_btn"), Op("read", kMain, "install_start_card"),
                              page.Shot(kMain, "start.png"), Op("click", kMain, "authorize_option"),
                              Op("read", kMain, "install_btn"), page.Shot(kMain, "consented.png")});
  // An assertion rather than an expectation, because the checks below index answers and a short
  // reply would read out of range; the installer's stderr shows why the driver stopped early.
  ASSERT_EQ(start.answers.size(), 7u) << ReadText(dir_ / "stderr.txt");
  EXPECT_EQ(start.code, 0u);
  EXPECT_EQ(start.answers[1]["text"], "立即安装");
  // The install button stays disabled until consent is given, and answers[5] then finds it
  // enabled.
  EXPECT_EQ(start.answers[1]["enabled"], false);
  EXPECT_EQ(start.answers[2]["shown"], true);
  EXPECT_EQ(start.answers[5]["enabled"], true);
  EXPECT_TRUE(page.Kept("start.png"));

  // Clicking close on the main window opens the quit box; these answers index the same way, so
  // answers[2] is its content label.
  const auto cancel = box.Do({Op("click", kMain, "close_btn"), Op("wait", kBox), Op("read", kBox, "content_label"),
                              box.Shot(kBox, "quit.png"), Op("click", kBox, "cancel_btn")});
  ASSERT_EQ(cancel.answers.size(), 5u);
  EXPECT_EQ(cancel.code, 0u);
  EXPECT_EQ(cancel.answers[2]["text"], "确定要退出安装CorvaneLumora程序吗？");
  EXPECT_TRUE(box.Kept("quit.png"));
  // Cancelling must leave the process alive, so that the confirm below can still end it.
  EXPECT_TRUE(installer->Running());  // cancelled: the window stays

  const auto confirm = box.Do({Op("click", kMain, "close_btn"), Op("wait", kBox), Op("click", kBox, "confirm_btn")});
  EXPECT_EQ(confirm.code, 0u);
  // Confirming ends the run with exit code 0, and its log must hold both the click's event and a
  // finished log.
  EXPECT_EQ(installer->Wait(), 0);
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("jq_clck"), std::string::npos);
  EXPECT_NE(log.find("log end"), std::string::npos);
}

TEST_F(WindowedInstallerTest, ASecondInstallerTellsTheUserAndRaisesTheFirst) {
  auto first = StartInstaller(WindowedChannel());
  const Scenario s(socket_, "existing_install");
  // Waiting for the main window first means its class exists before FindWindowW looks it up by
  // name.
  ASSERT_EQ(s.Do({Op("wait", kMain)}).code, 0u);
  const platform::HWND window = platform::FindWindowW(L"kestrun_install");
  ASSERT_NE(window, 0u);
  // The user has put the first installer's window away.
  ASSERT_TRUE(platform::ShowWindow(window, platform::kSwHide));
  // The hidden state reaches the window entry later, so it is polled up to 500 times at 10 ms,
  // about 5 s, before the assertion.
  for (int i = 0; i < 500 && platform::GetWindowEntry(window)->visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(platform::GetWindowEntry(window)->visible);

  // The second installer gets its own driver socket, so scenario s keeps talking to the first
  // process.
  UseSocket("second");
  const Scenario second_s(socket_, "existing_install");
  auto second = std::make_unique<ChildRun>(Seal(WindowedChannel()), std::vector<std::string>{}, dir_ / "stderr2.txt");
  const auto notice = second_s.Do({Op("wait", kBox), Op("read", kBox, "title_label"), Op("read", kBox, "content_label"),
                                   Op("read", kBox, "cancel_btn"), second_s.Shot(kBox, "notice.png"),
                                   Op("click", kBox, "confirm_btn")});
  ASSERT_EQ(notice.answers.size(), 6u) << ReadText(dir_ / "stderr2.txt");
  EXPECT_EQ(notice.code, 0u);
  EXPECT_EQ(notice.answers[1]["text"], "下载提示");
  EXPECT_EQ(notice.answers[2]["text"], "检测到有另一安装进程运行中。");
  // The notice hides its cancel button, which leaves confirm as the only choice.
  EXPECT_EQ(notice.answers[3]["shown"], false);
  EXPECT_EQ(second->Wait(), 0);
  // The first window may be shown only after the second installer's Wait returns, so it is polled
  // with the same 5 s bound.
  for (int i = 0; i < 500 && !platform::GetWindowEntry(window)->visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::GetWindowEntry(window)->visible);
  EXPECT_EQ(s.Do({s.Shot(kMain, "first_raised.png")}).code, 0u);

  // The first installer is ended as a user would end it, so it does not outlive the test.
  EXPECT_EQ(s.Do({Op("click", kMain, "close_btn"), Op("wait", kBox), Op("click", kBox, "confirm_btn")}).code, 0u);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(WindowedInstallerTest, ANewerInstallersNoticeFromAnotherProcessEndsTheRun) {
  auto installer = StartInstaller(WindowedChannel());
  const Scenario s(socket_, "child_notice");
  ASSERT_EQ(s.Do({Op("wait", kMain), s.Shot(kMain, "before.png")}).code, 0u);
  const platform::HWND window = platform::FindWindowW(L"kestrun_install");
  ASSERT_NE(window, 0u);
  // This test process plays the newer installer.
  ASSERT_TRUE(platform::PostMessageW(window, 0x0400 + 20, 0, 0));
  EXPECT_EQ(installer->Wait(), 0);
  const std::string log = LastRunLog();
  // The log line is matched exactly as the installer writes it, spelling included.
  EXPECT_NE(log.find("recieve child installer msg. delay exit"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos);
}

}  // namespace
