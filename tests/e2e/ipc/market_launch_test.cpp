/*
 * Tests how store launch URLs are built from the shared global configuration (ctrl_flags,
 * install_json, install config, window_config), and how the store is started or messaged. Decode
 * and Param pull one query value out of a built URL and undo its percent-encoding, so expectations
 * can be written as plain JSON. Every test changes the same global configuration, so each one
 * calls Configure first rather than relying on state left by an earlier test. StoreStartTest puts
 * a recording fixture program where the store is expected to live, and Recorded reads back the
 * argv lines it writes on each start.
 */
#include "ipc/store_launch/market_launch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "ipc/ipc_context.h"
#include "machine/process_util.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tools/fake-store/fake_store_process.h"

namespace ipc::store_launch {
namespace {

using nlohmann::json;

// Percent-decodes only: "%7B" becomes '{' and '+' stays as it is. A '%' with fewer than two
// characters after it is copied literally, and stoi throws if the two characters are not hex.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of a query key as it stands in the URL.
std::string Param(const std::string& url, const std::string& key) {
  // Searches for "?key=" when the key comes first and "&key=" otherwise, so a key that ends
  // another key's name, such as "silent" inside "xsilent", is never matched. The value stays
  // encoded.
  const auto at = url.find((url.find("?" + key + "=") != std::string::npos ? "?" : "&") + key + "=");
  if (at == std::string::npos) return "<absent>";
  // The start skips the key and its two delimiters: for "&silent=" with key "silent", that is 6 +
  // 2 characters.
  const auto start = at + key.size() + 2;
  // For the last key there is no '&' after it, so find returns npos and substr takes the rest of
  // the URL.
  return url.substr(start, url.find('&', start) - start);
}

// The configuration of a channel copy that names a target application.
void Configure(std::int32_t ctrl_flags, std::string install_json) {
  // This is the same object the builders read, so each call here is visible to every test that
  // follows.
  auto& global = app::GetGlobalConfig();
  global.ctrl_flags = ctrl_flags;
  global.install_json = std::move(install_json);
  global.UpdateInstallConfig([](app::InstallConfig& c) {
    c.channel_id = 123;
    c.app_id = "com.example.game";
    c.app_type = 3;
    c.client_type = 7;
    c.pullup_type = 1;
    // With no app_pullup_type, the builders derive it themselves: pullup_type 1 leads to
    // app_pullup_type=2 in the with-app form.
    c.app_pullup_type.reset();
  });
}

void SetPullupType(std::int32_t type) {
  app::GetGlobalConfig().UpdateInstallConfig([type](app::InstallConfig& c) { c.pullup_type = type; });
}

// These are the flags expected for ctrl_flags 5. The install and device-check forms send only
// these flags as report_info, while the with-app and window-active forms send them merged with the
// configuration's own report_info.
const std::string kFlags5 = R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})";
const std::string kFlags5Encoded =
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Atrue%7D";

TEST(MarketLaunch, EveryFormExactly) {
  Configure(5, R"({"extra_info":{"apk_channel":"ch1","k":"v"},"report_info":{"a":1}})");
  app::GetGlobalConfig().window_config = "800x600";
  EXPECT_EQ(json(GetMarketLaunchFlags()).dump(), kFlags5);
  // The configuration's report_info keys are merged with the flags, and keys come out sorted, as
  // nlohmann's default object orders them.
  EXPECT_EQ(GetReportInfo(), R"({"a":1,"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
  const std::string merged = base::UrlEncode(GetReportInfo());
  EXPECT_EQ(BuildInstallAppProtocol(true),
            "kestrun://app/installAndNoticeDownloader?lmr_downloader_channel_id=123&pkgname=com.example.game"
            "&game_type=3&apk_channel=ch1&silent=1&client_type=7&extra_info=" +
                base::UrlEncode(R"({"apk_channel":"ch1","k":"v","show_env_check":true,"source":"installer"})") +
                "&report_info=" + kFlags5Encoded + "&is_new_install=true");
  // ctrl_flags has bit 4: silent.
  EXPECT_EQ(BuildWithAppProtocol(),
            "kestrun://app/callAppAutoAdaptiveEnv?lmr_downloader_channel_id=123&pkgname=com.example.game"
            "&game_type=3&extra_info=" +
                base::UrlEncode(R"({"apk_channel":"ch1","k":"v","source":"installer"})") + "&report_info=" + merged +
                "&silent=1&app_pullup_type=2&client_type=7&window_config=800x600&is_new_install=true");
  EXPECT_EQ(BuildWindowActiveProtocol(),
            "kestrun://client/windowActive?lmr_downloader_channel_id=123&report_info=" + merged +
                "&silent=0&client_type=7");
  EXPECT_EQ(BuildOpenDeviceCheckProtocol(),
            "kestrun://client/openDeviceCheck?isSdk=false&source=installer&pkgname=com.example.game&silent=1"
            "&report_info=" + kFlags5Encoded);
  // A round trip: decoding the sent value gives back exactly GetReportInfo.
  EXPECT_EQ(Decode(Param(BuildWindowActiveProtocol(), "report_info")), GetReportInfo());
}

TEST(MarketLaunch, SilentAndPullupChoices) {
  Configure(0, "");
  struct Case {
    std::int32_t pullup_type;
    std::optional<std::int32_t> app_pullup_type;
    const char* with_app_silent;
    const char* window_silent;
    const char* app_pullup;
  };
  // With ctrl_flags 0, silent comes only from the pullup choices. For example, pullup_type 0 with
  // app_pullup_type 5 sends silent=0 in the with-app form, silent=1 in the window-active form, and
  // app_pullup_type=5.
  const Case cases[] = {{1, std::nullopt, "0", "0", "2"}, {2, 0, "1", "1", "0"}, {0, 5, "0", "1", "5"}};
  for (const Case& c : cases) {
    app::GetGlobalConfig().UpdateInstallConfig([&](app::InstallConfig& config) {
      config.pullup_type = c.pullup_type;
      config.app_pullup_type = c.app_pullup_type;
    });
    EXPECT_EQ(Param(BuildWithAppProtocol(), "silent"), c.with_app_silent) << c.pullup_type;
    EXPECT_EQ(Param(BuildWindowActiveProtocol(), "silent"), c.window_silent) << c.pullup_type;
    EXPECT_EQ(Param(BuildWithAppProtocol(), "app_pullup_type"), c.app_pullup) << c.pullup_type;
    // The install form sends silent=1 whatever the pullup choice.
    EXPECT_EQ(Param(BuildInstallAppProtocol(false), "silent"), "1");
  }
}

TEST(MarketLaunch, ExtraInfoFromTheConfiguration) {
  // The log is opened so that the failures on bad install_json can be checked at the end of the
  // test.
  base::Logger::Instance().Open("kestrun_install");
  Configure(0, "");
  struct Case {
    const char* install_json;
    const char* form1_extra;  // decoded, show_env_check true
    const char* form2_extra;
    const char* apk_channel;
  };
  // Empty, keyless or unparsable JSON all give the default extra_info. A string extra_info is
  // passed through with no keys added. A numeric apk_channel stays in extra_info but gives no
  // GetApkChannel. "source" is always overwritten with "installer".
  const Case cases[] = {
      {"", R"({"show_env_check":true,"source":"installer"})", R"({"source":"installer"})", ""},
      {R"({"app_id":"x"})", R"({"show_env_check":true,"source":"installer"})", R"({"source":"installer"})", ""},
      {"{not json", R"({"show_env_check":true,"source":"installer"})", R"({"source":"installer"})", ""},
      {R"({"extra_info":"abc"})", R"("abc")", R"("abc")", ""},
      {R"({"extra_info":{"apk_channel":7,"source":"x"}})", R"({"apk_channel":7,"show_env_check":true,"source":"installer"})",
       R"({"apk_channel":7,"source":"installer"})", ""},
      {R"({"extra_info":{"apk_channel":"c9"}})", R"({"apk_channel":"c9","show_env_check":true,"source":"installer"})",
       R"({"apk_channel":"c9","source":"installer"})", "c9"},
  };
  for (const Case& c : cases) {
    app::GetGlobalConfig().install_json = c.install_json;
    EXPECT_EQ(Decode(Param(BuildInstallAppProtocol(true), "extra_info")), c.form1_extra) << c.install_json;
    EXPECT_EQ(Decode(Param(BuildWithAppProtocol(), "extra_info")), c.form2_extra) << c.install_json;
    EXPECT_EQ(GetApkChannel(), c.apk_channel) << c.install_json;
  }
  // A report_info that is not an object leaves the flags alone.
  app::GetGlobalConfig().install_json = R"({"report_info":[1]})";
  EXPECT_EQ(GetReportInfo(), R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})");
  // The path is read before Close, and the file is read after Close so that the whole log is on
  // disk.
  const std::wstring log = base::Logger::Instance().path();
  base::Logger::Instance().Close();
  std::ifstream in(platform::HostPath(log));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both messages must have come from the cases above and from the array report_info.
  EXPECT_NE(text.find("json insert fail, message: "), std::string::npos);
  EXPECT_NE(text.find("json parse fail, message: "), std::string::npos);
}

TEST(MarketLaunch, OutsideTextCannotAddQueryKeys) {
  Configure(0, R"({"extra_info":{"apk_channel":"x&silent=0"}})");
  app::GetGlobalConfig().UpdateInstallConfig([](app::InstallConfig& c) { c.app_id = "a&b=c#d"; });
  const std::string url = BuildInstallAppProtocol(false);
  // '&', '=' and '#' are encoded, so outside text cannot start a new key or a fragment.
  EXPECT_EQ(Param(url, "pkgname"), "a%26b%3Dc%23d");
  EXPECT_EQ(Param(url, "apk_channel"), "x%26silent%3D0");
  EXPECT_EQ(Param(BuildOpenDeviceCheckProtocol(), "pkgname"), "a%26b%3Dc%23d");
  // A window configuration may arrive encoded, so it is never encoded again; one that would add
  // keys is dropped.
  const std::pair<const char*, const char*> windows[] = {
      {"w%3D800", "w%3D800"}, {"800x600", "800x600"}, {"a&silent=0", ""}, {"a#b", ""}, {"a\nb", ""}, {"", ""},
  };
  // Unsafe values still send the key, but empty: Param returns "" rather than "<absent>".
  for (const auto& [given, sent] : windows) {
    app::GetGlobalConfig().window_config = given;
    EXPECT_EQ(Param(BuildWithAppProtocol(), "window_config"), sent) << given;
  }
}

// The store program in its version folder: the fixture renamed, recording its argv.
class StoreStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialises IPC as the installer and sets up multi-instance, which GetVersionFolder needs.
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    app::MultiInst::Instance().Init(L"Kestrun");
    Configure(0, "");
    const auto folder = platform::HostPath(app::MultiInst::Instance().GetVersionFolder(1, true));
    store_ = folder / "KestrunStore.exe";
    record_ = testsupport::MakeTempDir("store") / "argv.jsonl";
    // The fixture program stands in for the store under the store's exe name. Its sidecar JSON
    // tells it the file to which it appends each argv as a JSON line.
    std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, store_);
    std::ofstream(store_.string() + ".fixture.json") << json{{"record", record_.string()}}.dump();
  }

  // The argv lines the started store recorded, once `count` are there.
  std::vector<json> Recorded(size_t count) {
    // Polls every 10 ms for up to 10 s and re-reads the whole file on each pass. At the deadline
    // it returns what is there, so a missing start fails a size check instead of hanging.
    std::vector<json> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  std::filesystem::path store_;
  std::filesystem::path record_;
};

TEST_F(StoreStartTest, StartsTheStoreWithOrWithoutSilentWhenNoneRuns) {
  std::string url;
  SetPullupType(1);
  EXPECT_TRUE(LaunchMarketWindowActive(url));
  ASSERT_EQ(Recorded(1).size(), 1u);  // the start does not wait: one store at a time keeps the order
  SetPullupType(0);
  std::string silent_url;
  EXPECT_TRUE(LaunchMarketWindowActive(silent_url));
  const auto lines = Recorded(2);
  ASSERT_EQ(lines.size(), 2u);
  const std::string exe = base::WideToUtf8(platform::WindowsPathOf(store_));
  // Each start passes the exe path, "--from 1002", and the URL that LaunchMarketWindowActive wrote
  // into its out-parameter.
  EXPECT_EQ(lines[0], (json{exe, "--from", "1002", "--pseudo-protocol", url}));
  // pullup_type 0 adds "--silent" with an empty value; pullup_type 1 leaves it out.
  EXPECT_EQ(lines[1], (json{exe, "--from", "1002", "--pseudo-protocol", silent_url, "--silent", ""}));
  // Form 1 says silent=1 even when the store starts without the option.
  SetPullupType(1);
  EXPECT_TRUE(LaunchMarketInstallApp(false));
  const auto third = Recorded(3);
  ASSERT_EQ(third.size(), 3u);
  // Five entries mean no "--silent" option was passed.
  EXPECT_EQ(third[2].size(), 5u);
  EXPECT_EQ(Param(third[2][4].get<std::string>(), "silent"), "1");
}

TEST_F(StoreStartTest, RunningStoreGetsThePacketAndNothingStarts) {
  // The differing letter case shows that the name lookup below ignores case.
  const auto copy = fakestore::CopyFakeStore(testsupport::MakeTempDir("running").string(), "kestrunstore.EXE");
  fakestore::FakeStoreProcess store({ipc::kAppStore, json::object(), false, copy});
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(machine::FindProcessIdByName(L"KESTRUNSTORE.exe"), static_cast<std::uint32_t>(store.pid()));
  std::string url;
  EXPECT_TRUE(LaunchMarketWithApp(url));
  const auto got = store.WaitFor("packet");
  ASSERT_TRUE(got);
  const json& packet = (*got)["packet"];
  EXPECT_EQ(packet["msg_id"], 10003);
  EXPECT_EQ(packet["from"], ipc::kInstaller);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], (json{{"content", url}}));
  // A pause long enough for an unwanted start to write its record. A missing record file means the
  // fixture never ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(StoreStartTest, UnreachableStoreIsStartedInsteadAndAMissingOneFails) {
  // A process of that name that does not listen as the store.
  const auto copy = fakestore::CopyFakeStore(testsupport::MakeTempDir("other").string(), "KestrunStore.exe");
  // This process has the store's exe name but registers as kAiAssistant, so the launcher cannot
  // reach it and starts the fixture instead.
  fakestore::FakeStoreProcess other({ipc::kAiAssistant, json::object(), false, copy});
  ASSERT_TRUE(other.ready());
  std::string url;
  EXPECT_TRUE(LaunchMarketWindowActive(url));
  const auto lines = Recorded(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][4], url);
  // With the exe removed, there is neither a store to reach nor one to start, so the launch
  // reports failure.
  std::filesystem::remove(store_);
  EXPECT_FALSE(LaunchMarketWindowActive(url));
}

}  // namespace
}  // namespace ipc::store_launch
