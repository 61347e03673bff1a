// A real program driven from outside through its driver socket by tools/ui-driver: read a control,
// click the close button, answer the box its nested loop shows, and see the program end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tools/ui-driver/drive.h"

namespace {

// A connection of our own to the driver socket, for requests the client would not send together.
int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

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

// A request still waiting for its answer when the program ends leaves the program's end as it was:
// here the click that ends the program comes with a second request right behind it.
TEST(DriverSocketTest, ARequestInFlightAtTheEndLeavesTheExitCode) {
  const std::string socket = (testsupport::MakeTempDir("driver") / "ui.sock").string();
  testsupport::UseSettings({{"ui", {{"backend", "headless"}, {"driver_socket", socket}}}});
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_UI_DRIVER_TARGET) + L"\"";
  auto target = platform::StartProcess(options);
  ASSERT_TRUE(target.process.has_value());
  ASSERT_EQ(Drive(socket, {R"({"op":"wait","class":"kestrun_install"})",
                           R"({"op":"click","class":"kestrun_install","control":"close_btn"})",
                           R"({"op":"wait","class":"kestrun_install_messagebox"})"})
                .code,
            0u);

  const int fd = ConnectTo(socket);
  ASSERT_GE(fd, 0);
  const std::string requests = R"({"op":"click","class":"kestrun_install_messagebox","control":"confirm_btn"})"
                               "\n"
                               R"({"op":"windows"})"
                               "\n";
  ASSERT_EQ(write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ASSERT_TRUE(target.process->Wait(30000));
  EXPECT_EQ(target.process->ExitCode(), 1u);  // the window's close code, not an abort
  close(fd);
}

}  // namespace
