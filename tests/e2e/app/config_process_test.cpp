// Sealed copies of the configuration program run as real processes: what they print is the
// configuration a channel copy of the installer would start with.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/registry.h"
#include "machine/command_line.h"
#include "machine/system_probe.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct ProcessResult {
  int exit_code = -1;
  std::string output;
};

// Runs a program with an argument vector (no shell) and collects its standard output; gives up
// after 30 s.
ProcessResult RunProgram(const fs::path& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    std::string path = program.string();
    argv.push_back(path.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  // The output ends before the process does: wait for its exit up to the same deadline.
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(10'000);
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Starts a Windows command line as the installer starts another (split by the Windows rules) and
// collects its output.
ProcessResult StartAndCapture(const std::wstring& command_line) {
  platform::StartOptions options;
  options.command_line = command_line;
  options.capture_output = true;
  options.null_input = true;
  auto started = platform::StartProcess(options);
  if (!started.process) return {};
  ProcessResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0;) {
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  if (started.process->Wait(30000)) result.exit_code = static_cast<int>(started.process->ExitCode());
  return result;
}

class SealedCopyTest : public testing::Test {
 protected:
  // A sealed channel copy of the configuration program at C:\Channel\<name>.
  fs::path SealedCopy(const std::string& name, const json& config) {
    const fs::path folder = platform::HostPath(L"C:\\Channel");
    fs::create_directories(folder);
    const fs::path config_file = testsupport::MakeTempDir("seal") / "config.json";
    std::ofstream(config_file) << config.dump();
    const fs::path copy = folder / name;
    const auto sealed = RunProgram(KESTRUN_SEAL_PATH, {KESTRUN_CONFIG_DUMP_PATH, config_file.string(), copy.string()});
    EXPECT_EQ(sealed.exit_code, 0);
    return copy;
  }

  static json Configuration(const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0);
    return json::parse(result.output, nullptr, false);
  }

  static std::string InstallerLog() {
    std::ifstream in(platform::HostPath(platform::GetTempPath() + L"Corvane\\Kestrun\\kestrun_install.log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// The "from-source" JSON is read as it stands. Given straight in the argv, and handed over by an
// installer that quotes it by the Windows rules (split again by the child), it arrives unchanged.
TEST_F(SealedCopyTest, FromSourceArrivesUnchangedThroughARealChild) {
  const fs::path copy = SealedCopy("KestrunInstaller.exe", {{"channel_id", 3}});
  const json cases[] = {
      {{"app_id", "x"}, {"display_name", "C:\\Games"}},
      {{"app_id", "x"}, {"display_name", "\\\\server\\share\\"}},
      {{"app_id", "x"}, {"client_pseudo_protocol", "kestrun://app/x?dir=C:\\Users\\a \"b\"\\"}},
      {{"app_id", "x"}, {"display_name", "\\\"quoted\\\" \\\\"}},
      {{"app_id", "x"}, {"display_name", "\xE5\xAE\x89\xE8\xA3\x85 \xE6\xB8\xB8\xE6\x88\x8F"}},
  };
  for (const json& from_source : cases) {
    const std::string text = from_source.dump();
    const json direct = Configuration(RunProgram(copy, {"--from-source", text}));
    const std::wstring command_line = L"\"" + platform::WindowsPathOf(copy) + L"\" " +
                                       machine::BuildCommandLine({{"from-source", text}});
    const json handed_over = Configuration(StartAndCapture(command_line));
    for (const json& c : {direct, handed_over}) {
      ASSERT_TRUE(c.is_object()) << text;
      EXPECT_EQ(c["app_handed_over"], true) << text;
      for (const auto& [key, value] : from_source.items()) EXPECT_EQ(c["install_config"][key], value) << text;
    }
  }
}

TEST_F(SealedCopyTest, StartedWithOptionsHoldsWhatThePrecedenceRulesGive) {
  testsupport::AddDrives(L"DE");
  const fs::path copy = SealedCopy(
      "KestrunInstaller.exe",
      {{"channel_id", 3}, {"pullup_type", 4}, {"install_mode", 1}, {"app_id", "com.block.app"}, {"build_id", 77},
       {"version", "9.9.9.9"}, {"report_info", {{"b", 1}}}, {"ctrl_code", 2},
       {"client_pseudo_protocol", "kestrun://app/x?dir=C:\\FromBlock"}, {"carousel_image_url", {"https://i/1.png"}}});
  // The machine's override, which a run with root's rights takes (the user's it leaves).
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"override_install_version",
                                 L"7.7.7.7"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun", L"override_install_version",
                                 L"6.6.6.6"));

  const json c = Configuration(RunProgram(copy, {"--from-source", R"({"channel_id":5,"install_mode":2,"report_info":{"a":2}})",
                                          "--force-channel=8", "--pseudo-protocol",
                                          "kestrun://app/x?dir=D:\\From Cmd&k=v", "--app-install-mode=0",
                                          "--download-directory=E:\\dl", "--window-left", "-20"}));
  ASSERT_TRUE(c.is_object());
  const json& ic = c["install_config"];
  EXPECT_EQ(ic["pullup_type"], 4);                 // block over the defaults
  EXPECT_EQ(ic["build_id"], 77);
  EXPECT_EQ(ic["create_desktop_link"], 1);         // default kept
  EXPECT_EQ(ic["install_mode"], 2);                // from-source over the block
  EXPECT_EQ(ic["report_info"], (json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(ic["channel_id"], 8);                  // command line over from-source
  EXPECT_EQ(ic["client_pseudo_protocol"], "kestrun://app/x?dir=D:\\From Cmd&k=v");
  EXPECT_EQ(c["pseudo_protocol_dir"], "D:\\From Cmd");  // the option's URL
  EXPECT_EQ(ic["version"], "7.7.7.7");             // registry override over the module's version
  EXPECT_EQ(ic["app_id"], "com.block.app");
  EXPECT_EQ(c["ctrl_flags"], 6);
  EXPECT_EQ(c["window_left"], -20);
  EXPECT_EQ(c["download_directory"], "E:\\dl");
  EXPECT_EQ(c["data_directory"], "C:\\Program Files\\Corvane\\KestrunData");
  EXPECT_EQ(c["carousel_images"], json::array({"https://i/1.png"}));
  EXPECT_FALSE(c["app_handed_over"]);
  const json saved = json::parse(c["install_json"].get<std::string>());
  EXPECT_EQ(saved["client_pseudo_protocol"], "");
  EXPECT_EQ(saved["channel_id"], 5);
  EXPECT_EQ(c["merged_install_json"], c["install_json"]);

  // What the run left for the store.
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"ChannelId", 0), 8u);
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"InstallSource", L""),
            platform::MultiByteToWide(platform::kCodePageUtf8, c["install_json"].get<std::string>()));
  const std::string log = InstallerLog();
  EXPECT_NE(log.find("[ForceChannel][Origin]:5 [Force]: 8"), std::string::npos);
  EXPECT_NE(log.find("override installer version 7.7.7.7"), std::string::npos);
}

TEST_F(SealedCopyTest, CopiesWithoutAUsableBlockRunOnTheDefaults) {
  const fs::path sealed = SealedCopy("Tampered.exe", {{"channel_id", 3}});
  {
    // Change one byte of the block: the digest no longer matches.
    std::fstream f(sealed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-45, std::ios::end);
    f.put('7');
  }
  const fs::path plain = platform::HostPath(L"C:\\Channel\\Plain.exe");
  fs::copy_file(KESTRUN_CONFIG_DUMP_PATH, plain, fs::copy_options::overwrite_existing);

  for (const fs::path& copy : {sealed, plain}) {
    SCOPED_TRACE(copy.string());
    const json c = Configuration(RunProgram(copy, {"--mode", "2"}));
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c["install_config"]["channel_id"], 2000);
    EXPECT_EQ(c["install_config"]["install_mode"], 2);
    EXPECT_EQ(c["install_config"]["version"], "1.0.0.0");
    EXPECT_EQ(c["install_json"], "null");
  }
  const std::string log = InstallerLog();
  EXPECT_NE(log.find("install json md5 mismatch"), std::string::npos);

  // The seal tool takes only a JSON object.
  const fs::path not_object = testsupport::MakeTempDir("seal-array") / "config.json";
  std::ofstream(not_object) << "[1]";
  EXPECT_NE(RunProgram(KESTRUN_SEAL_PATH, {KESTRUN_CONFIG_DUMP_PATH, not_object.string(), "/dev/null"}).exit_code, 0);
  EXPECT_NE(log.find("compare magic failed."), std::string::npos);
}

// The seal tool refuses, with a line and exit code 2, a configuration a sealed copy would drop for
// the built-in one (a wrong type), run on as a channel no server has (a negative id) or read
// otherwise than written (a number its field does not hold, a key it does not read, a key given
// twice); it writes no copy then.
TEST(SealToolTest, RefusesAConfigurationTheInstallerWouldNotUse) {
  const struct {
    const char* text;
    std::string fault;  // after "the installer would not use this configuration: "; "" when sealed
  } cases[] = {
      {R"({"channel_id": 2101, "build_id": 42, "install_mode": 2, "pullup_type": 0})", ""},
      // Switches as booleans, a mask's bit pattern read unsigned, and the store's own key.
      {R"({"auto_start_market": true, "ctrl_code": 4294967295, "extra_info": {"apk_channel": "x"}})", ""},
      {R"({"channel_id": 4.7})", "channel_id 4.7 is read as 4"},
      {R"({"channel_id": 2101.5})", "channel_id 2101.5 is read as 2101"},
      {R"({"channel_id": 99999999999999999999})", "channel_id 1e+20 is read as 0"},
      {R"({"install_mode": 4294967298})", "install_mode 4294967298 is read as 2"},
      {R"({"channel_id": 2101, "instal_mode": 2})", "instal_mode is no key the installer reads"},
      {R"({"extra_info": {"apk_channel": 7}})", "extra_info.apk_channel is number, which the store launch drops"},
      {R"({"report_info": "x"})", "report_info is string, which the store launch drops"},
      {R"({"channel_id": 2101, "channel_id": 2102})", "channel_id is given twice; the installer reads only the last"},
      {R"({"channel_id": "abc"})", "[json.exception.type_error.302] number expected at \"channel_id\", got string"},
      {R"({"channel_id": -5})", "channel_id -5 is negative"},
      {R"({"channel_id": 2101, "install_mode": true})", "number expected at \"install_mode\", got boolean"},
      {R"({"carousel_image_url": ["a", 1]})", "array of strings expected at \"carousel_image_url\", got number"},
      {"[1]", "not a JSON object but array"},
      {R"({"channel_id": 3)", "not JSON the installer reads ("},
      {nullptr, "longer than the 1048576 bytes the installer reads"},  // a 1 MiB display name
  };
  const fs::path dir = testsupport::MakeTempDir("seal-refuses");
  for (const auto& c : cases) {
    const std::string text = c.text ? c.text : json{{"display_name", std::string(1 << 20, 'n')}}.dump();
    SCOPED_TRACE(text.substr(0, 80));
    std::ofstream(dir / "config.json", std::ios::trunc) << text;
    const fs::path copy = dir / "Sealed.exe";
    fs::remove(copy);
    // The tool's line, on its standard error, read through the shell's 2>&1.
    const ProcessResult sealed = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", KESTRUN_SEAL_PATH,
                                                        KESTRUN_CONFIG_DUMP_PATH, (dir / "config.json").string(),
                                                        copy.string()});
    if (c.fault.empty()) {
      EXPECT_EQ(sealed.exit_code, 0) << sealed.output;
      EXPECT_TRUE(fs::exists(copy));
      continue;
    }
    EXPECT_EQ(sealed.exit_code, 2);
    EXPECT_TRUE(sealed.output.starts_with("seal: " + (dir / "config.json").string() +
                                          ": the installer would not use this configuration: "))
        << sealed.output;
    EXPECT_NE(sealed.output.find(c.fault), std::string::npos) << sealed.output;
    EXPECT_FALSE(fs::exists(copy));
  }
}

}  // namespace
