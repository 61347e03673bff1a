// The windowed installer end to end under Xvfb: a sealed windowed channel run as the real program,
// driven from outside through its driver socket by tools/ui-driver, as a user and the other
// installers it meets see it. Each scenario keeps its screenshots in build/artifacts/ui/<scenario>/.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/window_registry.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/xvfb_server.h"
#include "tools/ui-driver/drive.h"

namespace {

using namespace installer_test;

json WindowedChannel() { return {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 0}}; }

std::string Wait(const char* window_class) { return json{{"op", "wait"}, {"class", window_class}}.dump(); }
std::string Read(const char* window_class, const char* control) {
  return json{{"op", "read"}, {"class", window_class}, {"control", control}}.dump();
}
std::string Click(const char* window_class, const char* control) {
  return json{{"op", "click"}, {"class", window_class}, {"control", control}}.dump();
}

constexpr const char* kMain = "kestrun_install";
constexpr const char* kBox = "kestrun_install_messagebox";

class WindowedInstallerTest : public InstallerProcessTest {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    SkipExitLeakCheckOfWindowedChildren();
    ASSERT_TRUE(xvfb_.Started());
    xvfb_.Use();
    UseSocket("first");
  }
  // The driver socket of the next installer started.
  void UseSocket(const std::string& name) {
    socket_ = (testsupport::MakeTempDir("driver-" + name) / "ui.sock").string();
    settings_["ui"] = {{"backend", "sdl"}, {"driver_socket", socket_}};
    testsupport::UseSettings(settings_);
  }
  ui_driver::DriverRun Drive(const std::string& socket, const std::vector<std::string>& requests) {
    return ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, socket, requests);
  }
  // A screenshot request of the window into the scenario's folder.
  static std::string Shot(const char* window_class, const std::string& scenario, const std::string& name) {
    const fs::path folder = fs::path(KESTRUN_UI_ARTIFACTS) / scenario;
    fs::create_directories(folder);
    return json{{"op", "screenshot"}, {"class", window_class}, {"path", (folder / name).string()}}.dump();
  }
  static bool PngWritten(const std::string& scenario, const std::string& name) {
    const fs::path file = fs::path(KESTRUN_UI_ARTIFACTS) / scenario / name;
    return fs::exists(file) && fs::file_size(file) > 1000;
  }

  testsupport::XvfbServer xvfb_;
  std::string socket_;
};

TEST_F(WindowedInstallerTest, TheStartPageAsksForConsentAndTheQuitBoxDecides) {
  auto installer = StartInstaller(WindowedChannel());
  const std::string socket = socket_;
  const auto start = Drive(socket, {Wait(kMain), Read(kMain, "install_btn"), Read(kMain, "install_start_card"),
                                    Shot(kMain, "start_page", "start.png"), Click(kMain, "authorize_option"),
                                    Read(kMain, "install_btn"), Shot(kMain, "start_page", "consented.png")});
  ASSERT_EQ(start.answers.size(), 7u) << ReadText(dir_ / "stderr.txt");
  EXPECT_EQ(start.code, 0u);
  EXPECT_EQ(start.answers[1]["text"], "立即安装");
  EXPECT_EQ(start.answers[1]["enabled"], false);
  EXPECT_EQ(start.answers[2]["shown"], true);
  EXPECT_EQ(start.answers[5]["enabled"], true);
  EXPECT_TRUE(PngWritten("start_page", "start.png"));

  const auto cancel = Drive(socket, {Click(kMain, "close_btn"), Wait(kBox), Read(kBox, "content_label"),
                                     Shot(kBox, "quit_box", "quit.png"), Click(kBox, "cancel_btn")});
  ASSERT_EQ(cancel.answers.size(), 5u);
  EXPECT_EQ(cancel.code, 0u);
  EXPECT_EQ(cancel.answers[2]["text"], "确定要退出安装CorvaneLumora程序吗？");
  EXPECT_TRUE(PngWritten("quit_box", "quit.png"));
  EXPECT_TRUE(installer->Running());  // cancelled: the window stays

  const auto confirm = Drive(socket, {Click(kMain, "close_btn"), Wait(kBox), Click(kBox, "confirm_btn")});
  EXPECT_EQ(confirm.code, 0u);
  EXPECT_EQ(installer->Wait(), 0);
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("jq_clck"), std::string::npos);
  EXPECT_NE(log.find("log end"), std::string::npos);
}

TEST_F(WindowedInstallerTest, ASecondInstallerTellsTheUserAndRaisesTheFirst) {
  auto first = StartInstaller(WindowedChannel());
  const std::string first_socket = socket_;
  ASSERT_EQ(Drive(first_socket, {Wait(kMain)}).code, 0u);
  const platform::HWND window = platform::FindWindowW(L"kestrun_install");
  ASSERT_NE(window, 0u);
  // The user has put the first installer's window away.
  ASSERT_TRUE(platform::ShowWindow(window, platform::kSwHide));
  for (int i = 0; i < 500 && platform::GetWindowEntry(window)->visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(platform::GetWindowEntry(window)->visible);

  UseSocket("second");
  auto second = std::make_unique<ChildRun>(Seal(WindowedChannel()), std::vector<std::string>{}, dir_ / "stderr2.txt");
  const auto notice = Drive(socket_, {Wait(kBox), Read(kBox, "title_label"), Read(kBox, "content_label"),
                                      Read(kBox, "cancel_btn"), Shot(kBox, "existing_install", "notice.png"),
                                      Click(kBox, "confirm_btn")});
  ASSERT_EQ(notice.answers.size(), 6u) << ReadText(dir_ / "stderr2.txt");
  EXPECT_EQ(notice.code, 0u);
  EXPECT_EQ(notice.answers[1]["text"], "下载提示");
  EXPECT_EQ(notice.answers[2]["text"], "检测到有另一安装进程运行中。");
  EXPECT_EQ(notice.answers[3]["shown"], false);
  EXPECT_EQ(second->Wait(), 0);
  for (int i = 0; i < 500 && !platform::GetWindowEntry(window)->visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::GetWindowEntry(window)->visible);
  EXPECT_EQ(Drive(first_socket, {Shot(kMain, "existing_install", "first_raised.png")}).code, 0u);

  EXPECT_EQ(Drive(first_socket, {Click(kMain, "close_btn"), Wait(kBox), Click(kBox, "confirm_btn")}).code, 0u);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(WindowedInstallerTest, ANewerInstallersNoticeFromAnotherProcessEndsTheRun) {
  auto installer = StartInstaller(WindowedChannel());
  ASSERT_EQ(Drive(socket_, {Wait(kMain), Shot(kMain, "child_notice", "before.png")}).code, 0u);
  const platform::HWND window = platform::FindWindowW(L"kestrun_install");
  ASSERT_NE(window, 0u);
  // This test process plays the newer installer.
  ASSERT_TRUE(platform::PostMessageW(window, 0x0400 + 20, 0, 0));
  EXPECT_EQ(installer->Wait(), 0);
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("recieve child installer msg. delay exit"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos);
}

}  // namespace
