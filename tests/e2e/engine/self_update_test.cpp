// The self-update decision and the icon file in process, against the devserver's policy on
// loopback and a real process holding the single-instance mutex.
#include "engine/core/self_update.h"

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
#include "engine/core/install.h"
#include "ipc/ipc_context.h"
#include "machine/named_mutex.h"
#include "machine/system_probe.h"
#include "platform/paths.h"
#include "platform/processes.h"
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

// The run's own options that the configuration does not hold go as they were given; those it holds
// (the channel, the authorisation) travel in it alone.
TEST_F(SelfUpdateTest, OptionsCarryWhatTheRunWasAskedBesidesTheConfiguration) {
  auto& config = app::GetGlobalConfig();
  const app::OptionParser before = config.options;
  config.options = app::GlobalConfig({L"KestrunInstaller.exe", L"--install-action", L"1", L"--engine-type=1",
                                      L"--full-install", L"0", L"--download-directory", L"D:\\dl x",
                                      L"--app-install-mode", L"1", L"--from", L"4", L"--force-channel", L"7",
                                      L"--auto-authorize", L"1"})
                       .options;
  const auto options = BuildSelfUpdateOptions(0);
  config.options = before;
  std::vector<std::string> keys;
  for (const auto& [key, value] : options) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app-install-mode", "disable-self-update", "download-directory",
                                            "engine-type", "from", "from-source", "full-install", "install-action",
                                            "mode", "use-outer-resource"}));
  EXPECT_EQ(options.at("install-action"), "1");
  EXPECT_EQ(options.at("engine-type"), "1");
  EXPECT_EQ(options.at("full-install"), "0");
  EXPECT_EQ(options.at("download-directory"), "D:\\dl x");
  EXPECT_EQ(options.at("app-install-mode"), "1");
  EXPECT_EQ(options.at("from"), "4");
}

}  // namespace
}  // namespace engine
