// A real program driven from outside through its driver socket by tools/ui-driver: read a control,
// click the close button, answer the box its nested loop shows, and see the program end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace {

// The result of one run of the driver tool: its exit code and one parsed JSON answer per output
// line.
struct DriverRun {
  unsigned code;
  std::vector<nlohmann::json> answers;
};

// Runs the tool with the socket path and then each request as its own quoted argument, with double
// quotes inside a request escaped as \". The output is read to the end before waiting, so a full
// pipe cannot stall the tool.
DriverRun Drive(const std::string& socket, const std::vector<std::string>& requests) {
  std::wstring line = L"\"" + platform::WindowsPathOf(KESTRUN_UI_DRIVER_CLI) + L"\" \"" + platform::WidenUtf8(socket) + L"\"";
  for (const auto& r : requests) {
    std::string quoted;
    for (char c : r) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    line += L" \"" + platform::WidenUtf8(quoted) + L"\"";
  }
  platform::StartOptions options;
  options.command_line = line;
  options.capture_output = true;
  auto started = platform::StartProcess(options);
  // 999 marks a tool that could not be started and gave no answers.
  DriverRun run{999, {}};
  if (!started.process) return run;
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  started.process->Wait(platform::kWaitInfinite);
  run.code = started.process->ExitCode();
  std::size_t start = 0, end;
  while ((end = output.find('\n', start)) != std::string::npos) {
    // Parsing without exceptions turns a malformed line into a discarded JSON value instead of
    // throwing. Output after the last newline is dropped.
    run.answers.push_back(nlohmann::json::parse(output.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return run;
}

// Starts the target program with the headless backend and a driver socket, then runs the tool
// against it twice. The first run opens the close box and cancels it. The second run opens the box
// again and confirms it, after which the program ends with exit code 1.
TEST(DriverSocketTest, AnotherProcessClicksThroughANestedModalLoop) {
  const std::string socket = (testsupport::MakeTempDir("driver") / "ui.sock").string();
  testsupport::UseSettings({{"ui", {{"backend", "headless"}, {"driver_socket", socket}}}});
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_UI_DRIVER_TARGET) + L"\"";
  auto target = platform::StartProcess(options);
  ASSERT_TRUE(target.process.has_value());

  DriverRun first = Drive(socket, {R"({"op":"wait","class":"kestrun_install"})",
                             R"({"op":"read","class":"kestrun_install","control":"install_btn"})",
                             R"({"op":"click","class":"kestrun_install","control":"close_btn"})",
                             R"({"op":"wait","class":"kestrun_install_messagebox"})",
                             R"({"op":"click","class":"kestrun_install","control":"install_btn"})",
                             R"({"op":"click","class":"kestrun_install_messagebox","control":"cancel_btn"})"});
  // There is one answer per request, including the refused click.
  ASSERT_EQ(first.answers.size(), 6u);
  EXPECT_EQ(first.answers[1]["text"], "立即安装");
  EXPECT_EQ(first.answers[1]["enabled"], false);
  EXPECT_EQ(first.answers[2]["ok"], true);
  EXPECT_EQ(first.answers[3]["ok"], true);
  EXPECT_EQ(first.answers[4]["ok"], false);  // the owner takes no input under the box
  EXPECT_EQ(first.answers[5]["ok"], true);
  EXPECT_NE(first.code, 0u);  // one answer was not ok
  // Wait returns false when the program is still running after 200 ms.
  EXPECT_FALSE(target.process->Wait(200));  // cancelled: the window stays

  struct stat st{};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  // Only the socket's owner may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only

  DriverRun second = Drive(socket, {R"({"op":"click","class":"kestrun_install","control":"close_btn"})",
                              R"({"op":"wait","class":"kestrun_install_messagebox"})",
                              R"({"op":"read","class":"kestrun_install_messagebox","control":"confirm_btn"})",
                              R"({"op":"click","class":"kestrun_install_messagebox","control":"confirm_btn"})"});
  EXPECT_EQ(second.code, 0u);
  ASSERT_EQ(second.answers.size(), 4u);
  EXPECT_EQ(second.answers[2]["text"], "退出");
  // Allows up to 10 seconds for the program to exit after the confirm click.
  ASSERT_TRUE(target.process->Wait(10000));
  EXPECT_EQ(target.process->ExitCode(), 1u);
}

}  // namespace
