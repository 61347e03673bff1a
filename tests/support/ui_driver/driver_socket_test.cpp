// A real program driven from outside through its driver socket by tools/ui-driver: read a control,
// click the close button, answer the box its nested loop shows, and see the program end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tools/ui-driver/drive.h"

namespace {

ui_driver::DriverRun Drive(const std::string& socket, const std::vector<std::string>& requests) {
  return ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, socket, requests);
}

TEST(DriverSocketTest, AnotherProcessClicksThroughANestedModalLoop) {
  const std::string socket = (testsupport::MakeTempDir("driver") / "ui.sock").string();
  testsupport::UseSettings({{"ui", {{"backend", "headless"}, {"driver_socket", socket}}}});
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_UI_DRIVER_TARGET) + L"\"";
  auto target = platform::StartProcess(options);
  ASSERT_TRUE(target.process.has_value());

  ui_driver::DriverRun first = Drive(socket, {R"({"op":"wait","class":"kestrun_install"})",
                             R"({"op":"read","class":"kestrun_install","control":"install_btn"})",
                             R"({"op":"click","class":"kestrun_install","control":"close_btn"})",
                             R"({"op":"wait","class":"kestrun_install_messagebox"})",
                             R"({"op":"click","class":"kestrun_install","control":"install_btn"})",
                             R"({"op":"click","class":"kestrun_install_messagebox","control":"cancel_btn"})"});
  ASSERT_EQ(first.answers.size(), 6u);
  EXPECT_EQ(first.answers[1]["text"], "立即安装");
  EXPECT_EQ(first.answers[1]["enabled"], false);
  EXPECT_EQ(first.answers[2]["ok"], true);
  EXPECT_EQ(first.answers[3]["ok"], true);
  EXPECT_EQ(first.answers[4]["ok"], false);  // the owner takes no input under the box
  EXPECT_EQ(first.answers[5]["ok"], true);
  EXPECT_NE(first.code, 0u);  // one answer was not ok
  EXPECT_FALSE(target.process->Wait(200));  // cancelled: the window stays

  struct stat st{};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only

  ui_driver::DriverRun second = Drive(socket, {R"({"op":"click","class":"kestrun_install","control":"close_btn"})",
                              R"({"op":"wait","class":"kestrun_install_messagebox"})",
                              R"({"op":"read","class":"kestrun_install_messagebox","control":"confirm_btn"})",
                              R"({"op":"click","class":"kestrun_install_messagebox","control":"confirm_btn"})"});
  EXPECT_EQ(second.code, 0u);
  ASSERT_EQ(second.answers.size(), 4u);
  EXPECT_EQ(second.answers[2]["text"], "退出");
  ASSERT_TRUE(target.process->Wait(10000));
  EXPECT_EQ(target.process->ExitCode(), 1u);
}

}  // namespace
