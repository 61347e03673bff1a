// The self-update decision and the icon file in process, against the devserver's policy on
// loopback and a real process holding the single-instance mutex.
#include "engine/core/self_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/text.h"
#include "engine/core/install.h"
#include "ipc/ipc_context.h"
#include "machine/named_mutex.h"
#include "machine/system_probe.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox.h"
#include "sandbox_env.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"

namespace engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A group of `ids.size()` entries, each 16x16 with `sizes[i]` bytes of image.
std::vector<std::uint8_t> Group(const std::vector<int>& ids, const std::vector<std::uint32_t>& sizes) {
  std::vector<std::uint8_t> g = {0, 0, 1, 0, static_cast<std::uint8_t>(ids.size()), 0};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint8_t entry[14] = {16, 16, 0, 0, 1, 0, 32, 0,
                                    static_cast<std::uint8_t>(sizes[i]), static_cast<std::uint8_t>(sizes[i] >> 8), 0, 0,
                                    static_cast<std::uint8_t>(ids[i]), 0};
    g.insert(g.end(), entry, entry + 14);
  }
  return g;
}

TEST(ReleaseIconResource, AMissingImageLeavesItsSlotZeroAndTakesNoRoom) {
  const std::vector<std::uint8_t> group = Group({1, 2, 3}, {4, 5, 3});
  const std::vector<std::uint8_t> one = {'a', 'a', 'a', 'a'}, three = {'c', 'c', 'c'};
  const ResourceLookup lookup = [&](std::wstring_view type, int id) -> std::optional<platform::ResourceBytes> {
    if (type == L"#14" && id == 101) return platform::ResourceBytes(group);
    if (type == L"#3" && id == 1) return platform::ResourceBytes(one);
    if (type == L"#3" && id == 3) return platform::ResourceBytes(three);
    return std::nullopt;
  };
  std::stringstream out;
  ASSERT_TRUE(ReleaseIconResource(out, lookup));
  const std::string file = out.str();
  constexpr std::size_t kImages = 6 + 16 * 3;
  ASSERT_EQ(file.size(), kImages + 4 + 3);
  EXPECT_EQ(file.substr(0, 6), std::string("\0\0\1\0\3\0", 6));  // count 3 kept
  EXPECT_EQ(static_cast<std::uint8_t>(file[6 + 16 * 0 + 12]), kImages);
  EXPECT_EQ(file.substr(6 + 16, 16), std::string(16, '\0'));  // slot 2 never written
  EXPECT_EQ(static_cast<std::uint8_t>(file[6 + 16 * 2 + 8]), 3);               // its size
  EXPECT_EQ(static_cast<std::uint8_t>(file[6 + 16 * 2 + 12]), kImages + 4);    // right after the first
  EXPECT_EQ(file.substr(kImages), "aaaaccc");

  // No group: nothing written. A stream that refuses writes: false.
  std::stringstream none;
  EXPECT_FALSE(ReleaseIconResource(none, [](std::wstring_view, int) { return std::nullopt; }));
  EXPECT_TRUE(none.str().empty());
  std::stringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(ReleaseIconResource(broken, lookup));
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Logger::Instance().Open("kestrun_install");
    app::MultiInst::Instance().Init(L"Kestrun");
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    server_root_ = testsupport::MakeTempDir("server");
    auto& config = app::GetGlobalConfig();
    config.error_code = 0;
    config.install_action = 0;
    config.UpdateInstallConfig([](app::InstallConfig& c) {
      c.channel_id = 2101;
      c.install_mode = 2;
    });
  }

  void Serve(const nlohmann::json& script, const std::string& installer) {
    fs::create_directories(server_root_ / "installer");
    std::ofstream(server_root_ / "installer" / "KestrunInstaller.exe") << installer;
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = server_root_, .tls = true});
    ASSERT_TRUE(server_->ok());
    devserver::MountApiEndpoints(*server_, server_root_, devserver::ParseApiScript(script));
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    settings_["net"] = {{"production_host", host}, {"test_host", host}, {"ca_bundle", devserver::BuiltTestCerts().ca()}};
    testsupport::UseSettings(settings_);
  }

  std::size_t PolicyRequests() const {
    std::size_t n = 0;
    for (const auto& request : server_->Requests()) n += request.path.find("downloader_policy") != std::string::npos;
    return n;
  }

  // The pipeline's first step alone.
  struct Probe : Install {
    using Install::HandleSelfUpdate;
    using Install::Install;
  };

  fs::path server_root_;
  std::unique_ptr<devserver::DevServer> server_;
  nlohmann::json settings_;
};

TEST_F(SelfUpdateTest, DisabledAsksNothingAndNoUpdateGoesOn) {
  Serve({{"need_update", false}}, "x");
  auto sink = MakeInstallNotify<RecordingInstallNotify>();
  app::GetGlobalConfig().disable_self_update = true;
  EXPECT_EQ(Probe(sink).HandleSelfUpdate(), std::make_pair(kSuccess, false));
  EXPECT_EQ(PolicyRequests(), 0u);
  app::GetGlobalConfig().disable_self_update = false;
  EXPECT_EQ(Probe(sink).HandleSelfUpdate(), std::make_pair(kSuccess, false));
  EXPECT_EQ(PolicyRequests(), 1u);
  EXPECT_TRUE(sink->Events().empty());
  const std::string log = ReadLog();
  EXPECT_NE(log.find("disable self update."), std::string::npos);
  EXPECT_NE(log.find("not need self update"), std::string::npos);
}

TEST_F(SelfUpdateTest, AFailedStartWhileAnotherInstallerHoldsTheMutexKeepsTheExitCode) {
  Serve({{"need_update", true}}, "not a program");
  // Another installer holds the single-instance mutex all along.
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" hold-mutex KestrunInstaller.exe global";
  options.capture_output = true;
  options.input_pipe = true;
  auto holder = platform::StartProcess(options);
  ASSERT_TRUE(holder.process);
  char said[16] = {};
  ASSERT_GT(::read(holder.process->OutputFd(), said, sizeof said - 1), 0);
  ASSERT_EQ(std::string(said), "held-here\n");

  app::GetGlobalConfig().error_code = 7;
  auto sink = MakeInstallNotify<RecordingInstallNotify>();
  EXPECT_EQ(Probe(sink).HandleSelfUpdate(), std::make_pair(kInstallerMutexHeld, true));
  EXPECT_EQ(sink->EventCodes(), std::vector<std::int32_t>{kOtherInstallerRunning});
  EXPECT_EQ(app::GetGlobalConfig().error_code, 7);  // the code held before stays the exit code
  holder.process->CloseInput();
  holder.process->Wait(5000);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("sub process create failed"), std::string::npos) << log;
  EXPECT_NE(log.find("too bad! get singleton mutex failed"), std::string::npos);
}

// A failed start whose single-instance mutex can no longer be taken (another account's object under
// its name) ends the run with 121 and its cause: the run never goes on to install without the mutex.
TEST_F(SelfUpdateTest, AFailedStartWhoseMutexIsRefusedEndsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  Serve({{"need_update", true}}, "not a program");
  // The namespace's folder stays while this process holds an object there.
  platform::KernelMutex folder_keeper;
  ASSERT_TRUE(folder_keeper.Create(L"Global\\kestrun-test-keeps-the-folder"));
  const fs::path planted = fs::path(platform::KernelObjectNamespaceFolderForTesting(true)) / "mutex.KestrunInstaller.exe";
  const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << planted;
  const bool owned = ::fchown(fd, 65533, 65533) == 0;
  ::close(fd);
  ASSERT_TRUE(owned);

  auto sink = MakeInstallNotify<RecordingInstallNotify>();
  const auto [code, handled] = Probe(sink).HandleSelfUpdate();
  fs::remove(planted);
  EXPECT_EQ(code, platform::kSandboxRootRefusedExitCode);
  EXPECT_TRUE(handled);
  EXPECT_EQ(app::GetGlobalConfig().error_code, platform::kSandboxRootRefusedExitCode);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("the single-instance mutex cannot be opened again (error 5)"), std::string::npos) << log;
  EXPECT_EQ(log.find("continue myself"), std::string::npos) << log;
}

TEST_F(SelfUpdateTest, AWindowedParentWaitsForTheNoticeOrGivesUpOnIt) {
  std::ifstream program(KESTRUN_FIXTURE_PROGRAM, std::ios::binary);
  Serve({{"need_update", true}}, std::string((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>()));
  app::GetGlobalConfig().UpdateInstallConfig([](app::InstallConfig& c) { c.install_mode = 0; });
  settings_["self_update"] = {{"child_ready_wait_ms", 300}};
  testsupport::UseSettings(settings_);
  auto sink = MakeInstallNotify<RecordingInstallNotify>();

  // A notice before the wait (and a second one) ends the wait at once; the window stops the parent.
  Probe early(sink);
  early.OnChildInstallerReady();
  early.OnChildInstallerReady();
  EXPECT_EQ(early.HandleSelfUpdate(), std::make_pair(kHandedOver, true));
  EXPECT_TRUE(sink->Events().empty());
  EXPECT_EQ(app::GetGlobalConfig().error_code, kHandedOver);

  // No notice: after the wait the parent still hands over, with event 14.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe(sink).HandleSelfUpdate(), std::make_pair(kHandedOver, true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(sink->EventCodes(), std::vector<std::int32_t>{kNewerInstallerTookOver});
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "wait for 5s. but not get msg from child. try work"), 1u);
}

TEST_F(SelfUpdateTest, OptionsCarryTheSdkProductAndFallBackToTheMergedText) {
  auto& config = app::GetGlobalConfig();
  config.sdk_product = "sdkA";
  config.merged_install_json = R"({"channel_id":2101})";
  auto options = BuildSelfUpdateOptions(0);
  EXPECT_EQ(options["sdk-product"], "sdkA");
  EXPECT_EQ(options["mode"], "2");
  EXPECT_FALSE(options.contains("window-left"));
  EXPECT_EQ(nlohmann::json::parse(options["from-source"])["channel_id"], 2101);
  // Text that is no UTF-8 cannot become JSON: the merged text goes instead.
  config.UpdateInstallConfig([](app::InstallConfig& c) { c.app_id = std::string("\xff\xfe"); });
  options = BuildSelfUpdateOptions(0);
  EXPECT_EQ(options["from-source"], R"({"channel_id":2101})");
  EXPECT_NE(ReadLog().find("generate install source failed."), std::string::npos);
  config.sdk_product.clear();
}

// Every option of the command line, given to a run that hands over: what the newer installer gets
// of it, and why.
TEST_F(SelfUpdateTest, EachOptionReachesTheNewerInstallerOrSaysWhyNot) {
  enum How {
    kAsGiven,         // the run's own option, which the configuration does not hold: passed as given
    kConfiguration,   // a field of the configuration: it travels in "from-source", not as an option
    kRunsOwn,         // the parent's own value replaces it
    kWindowsPlace,    // the parent's window's place and handle replace it: none without a window
    kDropped,         // not passed at all
  };
  struct Row {
    const char* option;
    const char* value;
    How how;
    const char* carried;  // kConfiguration: the JSON key; kRunsOwn: the option's value, if fixed
  };
  const Row rows[] = {
      {"force-channel", "7", kConfiguration, "channel_id"},
      {"mode", "1", kRunsOwn, "1"},  // the configuration's install mode, which the option set
      {"pullup-type", "3", kConfiguration, "pullup_type"},
      {"show-install-tips", "1", kAsGiven, nullptr},
      {"disable-self-update", "0", kRunsOwn, "1"},  // the newer installer never hands over again
      {"full-install", "1", kAsGiven, nullptr},
      {"auto-start-market", "0", kConfiguration, "auto_start_market"},
      {"client-type", "4", kConfiguration, "client_type"},
      {"create-desktop-link", "0", kConfiguration, "create_desktop_link"},
      {"create-start-menu-link", "0", kConfiguration, "create_start_menu_link"},
      {"engine-type", "1", kAsGiven, nullptr},
      {"install-action", "1", kAsGiven, nullptr},
      {"install-ui", "1", kAsGiven, nullptr},
      {"app-install-mode", "1", kAsGiven, nullptr},
      {"auto-authorize", "1", kAsGiven, nullptr},  // a field the configuration's JSON never holds
      // This run took the restart's saved task at its start; the configuration it held travels in
      // "from-source", and a newer installer asked to continue would find no task.
      {"auto-continue-install", "1", kDropped, nullptr},
      {"app-id", "com.corvane.sample", kConfiguration, "app_id"},
      // The given text was merged into the configuration at the start, which goes whole.
      {"from-source", R"({"build_id":9})", kRunsOwn, nullptr},
      {"from", "4", kAsGiven, nullptr},
      {"download-directory", "D:\\dl x", kAsGiven, nullptr},
      {"pseudo-protocol", "kestrun://open?dir=a", kConfiguration, "client_pseudo_protocol"},
      {"sdk-product", "sdkA", kAsGiven, nullptr},
      {"window-config", "w=1&h=2", kAsGiven, nullptr},
      {"use-outer-resource", "0", kRunsOwn, "1"},  // the newer installer shows what this one left it
      {"parent-installer-window-handle", "77", kWindowsPlace, nullptr},
      {"window-top", "5", kWindowsPlace, nullptr},
      {"window-left", "6", kWindowsPlace, nullptr},
  };
  ASSERT_EQ(std::size(rows), 27u);
  std::vector<std::wstring> args = {L"KestrunInstaller.exe"};
  for (const Row& row : rows) {
    args.push_back(L"--" + base::Utf8ToWide(row.option));
    args.push_back(base::Utf8ToWide(row.value));
  }
  auto& config = app::GetGlobalConfig();
  const app::OptionParser options_before = config.options;
  const app::InstallConfig held = config.GetInstallConfig();
  config.options = app::GlobalConfig(args).options;
  config.ParseCmd();
  const auto options = BuildSelfUpdateOptions(0);
  config.options = options_before;
  config.ApplyInstallConfig(held);
  config.install_ui = config.engine_type = config.install_action = config.from = config.ctrl_flags = 0;
  config.show_install_tips = config.full_install = false;
  config.sdk_product.clear();
  config.window_config.clear();

  const nlohmann::json source = nlohmann::json::parse(options.at("from-source"));
  // A number as JSON holds it, any other value as text.
  const auto as_json = [](const char* value) {
    const auto number = nlohmann::json::parse(value, nullptr, false);
    return number.is_number() ? number : nlohmann::json(value);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    const auto passed = options.find(row.option);
    switch (row.how) {
      case kAsGiven:
        ASSERT_NE(passed, options.end());
        EXPECT_EQ(passed->second, row.value);
        break;
      case kConfiguration:
        EXPECT_EQ(passed, options.end());
        ASSERT_TRUE(source.contains(row.carried)) << source;
        EXPECT_EQ(source[row.carried], as_json(row.value));
        break;
      case kRunsOwn:
        ASSERT_NE(passed, options.end());
        if (row.carried) {
          EXPECT_EQ(passed->second, row.carried);
        }
        break;
      case kWindowsPlace:
        EXPECT_EQ(passed, options.end());
        break;
      case kDropped:
        EXPECT_EQ(passed, options.end());
        break;
    }
  }
}

}  // namespace
}  // namespace engine
