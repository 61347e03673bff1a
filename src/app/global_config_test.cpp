/*
 * Checks how GlobalConfig builds its state at start-up and how its shared fields behave across
 * threads. The fixture installs a machine whose module path and version are fixed, and writes a
 * fixture installer with or without an appended block. Start then builds a GlobalConfig from the
 * options, with the program path put first, can swap in a recording task store, and runs Init. The
 * tests check the held install configuration, the saved JSON texts, registry values and log lines.
 * ReadLog closes the logger before reading, so each test that logs opens it again first.
 */
#include "app/global_config.h"

#include <fstream>
#include <iterator>
#include <regex>  // the reference for the URL scanner
#include <thread>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sandbox_env.h"

namespace app {
namespace {

using nlohmann::json;

constexpr const wchar_t* kInstaller = L"C:\\Downloads\\KestrunInstaller.exe";

class FixtureMachine : public MachineServices {
 public:
  std::wstring OwnModulePath() override { return kInstaller; }
  std::string OwnModuleVersion() override { return "5.1.20.300"; }
};

// Hands back whatever task the test stored in `task`, and records each remove or report call as
// one formatted line. A test can then check both how many calls were made and their arguments.
class RecordingTaskStore : public ContinueInstallTaskStore {
 public:
  std::optional<ContinueInstallTask> task;
  std::vector<std::string> calls;
  std::optional<ContinueInstallTask> TryGetTask() override { return task; }
  void RemoveTask(const std::string& param, std::int32_t count, std::int32_t extra) override {
    calls.push_back(fmt::format("remove {} {} {}", param, count, extra));
  }
  void Report(int action, int result, const std::string& param, std::int32_t count, std::int32_t extra) override {
    calls.push_back(fmt::format("report {} {} '{}' {} {}", action, result, param, count, extra));
  }
};

class GlobalConfigTest : public testing::Test {
 protected:
  // The machine services are replaced before anything reads them, and the folder must exist before
  // the installer is written into it. Sealing with no block gives each test a file without a block
  // unless the test seals its own.
  void SetUp() override {
    SetMachineServicesForTesting(std::make_shared<FixtureMachine>());
    ASSERT_TRUE(platform::CreateDirectories(L"C:\\Downloads"));
    Seal(std::nullopt);
  }
  // Clears the fake machine so that a later test or suite never sees this fixture's path or
  // version.
  void TearDown() override { SetMachineServicesForTesting(nullptr); }

  // Writes the fixture installer, with the block when there is one.
  static void Seal(const std::optional<std::string>& block) {
    // The ten bytes of "MZ program" stand before the block. BuildAppendedBlock adds the text and
    // its NUL, the magic, the little-endian length, the MD5 hex, a NUL and a final byte 1.
    ASSERT_TRUE(platform::WriteFileBytes(kInstaller, "MZ program" + (block ? BuildAppendedBlock(*block) : "")));
  }

  std::unique_ptr<GlobalConfig> Start(std::vector<std::wstring> options,
                                      std::shared_ptr<ContinueInstallTaskStore> store = nullptr) {
    // The constructor expects the program path as the first argument, as in a real command line.
    options.insert(options.begin(), kInstaller);
    MultiInst::Instance().Init(L"Kestrun");
    auto config = std::make_unique<GlobalConfig>(options);
    // The store is replaced after construction but before Init, so Init looks for the
    // continue-install task in the test's store, not in the default one.
    if (store) config->continue_task_store = std::move(store);
    config->Init();
    return config;
  }

  static std::string ReadLog() {
    // Closing the logger first means the file holds every line written so far when it is read
    // back.
    base::Logger::Instance().Close();
    std::ifstream in(platform::HostPath(base::Logger::Instance().path()));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// With no block and no options, the held configuration equals a default InstallConfig except for
// the version, which comes from the module. Both saved texts are "null", the dump of an absent
// configuration.
TEST_F(GlobalConfigTest, NothingGivenLeavesTheDefaults) {
  const auto c = Start({});
  json held;
  to_json(held, c->GetInstallConfig());
  json defaults;
  to_json(defaults, InstallConfig{});
  defaults["version"] = "5.1.20.300";  // the module's own file version
  EXPECT_EQ(held, defaults);
  EXPECT_EQ(c->install_json, "null");
  EXPECT_EQ(c->merged_install_json, "null");
  EXPECT_EQ(c->disk_space_required, kDefaultDiskSpaceRequired);
  EXPECT_EQ(c->disk_strategy, -1);
  EXPECT_FALSE(c->app_handed_over);
  // The store is not installed: the channel and the configuration are left for the store.
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"ChannelId", 0), 2000u);
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"InstallSource", L""), L"null");
}

TEST_F(GlobalConfigTest, FromSourceMergesOverTheBlock) {
  // The option's scalars win (channel 5 over 3), keys only in the block (extra_info) stay, and
  // report_info objects merge key by key, giving {"a":2,"b":1}. install_json lists its keys in
  // sorted order.
  Seal(R"({"channel_id":3,"report_info":{"b":1},"extra_info":{"apk_channel":"k"}})");
  const auto c = Start({L"--from-source", LR"({"channel_id":5,"app_id":"x","report_info":{"a":2}})"});
  EXPECT_EQ(c->GetInstallConfig().channel_id, 5u);
  EXPECT_EQ(c->GetInstallConfig().app_id, "x");
  EXPECT_TRUE(c->app_handed_over);
  EXPECT_EQ(c->GetInstallConfig().report_info, (json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(c->install_json,
            R"({"app_id":"x","channel_id":5,"extra_info":{"apk_channel":"k"},"report_info":{"a":2,"b":1}})");
  EXPECT_EQ(c->merged_install_json, c->install_json);
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"ChannelId", 0), 5u);
}

TEST_F(GlobalConfigTest, FailedMergesKeepWhatTheBlockSaid) {
  const std::wstring deep = L"{\"report_info\":" + std::wstring(100000, L'[') + std::wstring(100000, L']') + L"}";
  struct Case {
    const char* block;
    const wchar_t* from_source;
    json report_info;
    std::uint64_t channel;
  };
  // In the first case the option's channel 6 is taken, but report_info stays the block's string
  // "s". In the other three (an array, broken text, nesting 100000 deep) the option is dropped
  // whole: the channel stays 3, there is no report_info and nothing is handed over.
  const std::vector<Case> cases = {
      {R"({"channel_id":3,"report_info":"s"})", LR"({"channel_id":6,"report_info":{"a":1}})", "s", 6},
      {R"({"channel_id":3})", L"[1,2]", nullptr, 3},
      {R"({"channel_id":3})", L"{not json", nullptr, 3},
      // Parsed, this would take the stack down when the merged configuration is written out.
      {R"({"channel_id":3})", deep.c_str(), nullptr, 3},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.block);
    Seal(test.block);
    const auto c = Start({L"--from-source", test.from_source});
    EXPECT_EQ(c->GetInstallConfig().channel_id, test.channel);
    EXPECT_EQ(c->GetInstallConfig().report_info.value_or(nullptr), test.report_info);
    EXPECT_FALSE(c->app_handed_over);
  }
}

// A value of the option that does not convert is left out alone: the sealed channel and the option's
// other values stand (a web link's text never changes the channel).
TEST_F(GlobalConfigTest, AFromSourceValueThatDoesNotConvertCostsOnlyItself) {
  // Each value that does not convert (build_id "x", install_mode true) is dropped and logged alone
  // as "from source value ignored". The sealed record itself is never rejected, which is what
  // "json to struct error" would mark.
  base::Logger::Instance().Open("kestrun_install");
  Seal(R"({"channel_id":2101,"install_mode":2,"report_info":{"a":1}})");
  const auto c = Start(
      {L"--from-source", LR"({"build_id":"x","install_mode":true,"source_trace":"link","report_info":{"b":2}})"});
  EXPECT_EQ(c->GetInstallConfig().channel_id, 2101u);
  EXPECT_EQ(c->GetInstallConfig().install_mode, 2);
  EXPECT_EQ(c->GetInstallConfig().build_id, 0u);
  EXPECT_EQ(c->GetInstallConfig().source_trace, "link");
  EXPECT_EQ(c->GetInstallConfig().report_info, json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(c->install_json,
            R"({"channel_id":2101,"install_mode":2,"report_info":{"a":1,"b":2},"source_trace":"link"})");
  const std::string log = ReadLog();
  EXPECT_NE(log.find("from source value ignored at \"build_id\": [json.exception.type_error.302] number expected"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("from source value ignored at \"install_mode\""), std::string::npos);
  EXPECT_EQ(log.find("json to struct error"), std::string::npos);
}

// A block or an option that cannot be used is logged with its own text (a long one as far as a log
// line reaches), so that the log shows what the copy was sealed with.
TEST_F(GlobalConfigTest, AnUnusableBlockOrOptionIsLoggedWithItsText) {
  base::Logger::Instance().Open("kestrun_install");
  // A block of 10000 'x' characters after a valid prefix is not JSON and is longer than a log
  // line. The line that shows it must still fit within kMaxLogLineBytes.
  const std::string long_block = "{\"channel_id\":3," + std::string(10000, 'x');
  const struct {
    std::string block;
    std::wstring from_source;
    std::string line;
  } cases[] = {
      {R"({"channel_id":3,)", L"{}", R"(parse install json failed: not a JSON document within bounds raw: {"channel_id":3,)"},
      {long_block, L"{}", "parse install json failed: not a JSON document within bounds raw: {\"channel_id\":3,xxxx"},
      {R"({"channel_id":3})", L"[1,2]", "merge install json failed. raw: [1,2]"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    Seal(test.block);
    // The previous round's ReadLog closed the logger, so it is opened again before Start logs
    // anything.
    base::Logger::Instance().Open("kestrun_install");
    Start({L"--from-source", test.from_source});
    const std::string log = ReadLog();
    const auto at = log.find(test.line);
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts the matched line at its newline. With no newline after it, npos minus `at` keeps the
    // rest of the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LE(line.size(), base::kMaxLogLineBytes);
  }
}

// install_mode accepts no boolean, so the whole sealed record is rejected, and the channel stays
// at the default 2000 although channel_id 3 alone was valid. install_json still keeps the raw
// block text.
TEST_F(GlobalConfigTest, TypeErrorDiscardsTheWholeRecord) {
  base::Logger::Instance().Open("kestrun_install");
  const std::string block = R"({"channel_id":3,"install_mode":true})";
  Seal(block);
  const auto c = Start({});
  EXPECT_EQ(c->GetInstallConfig().channel_id, 2000u);
  EXPECT_EQ(c->GetInstallConfig().install_mode, 0);
  EXPECT_EQ(c->install_json, block);
  EXPECT_NE(ReadLog().find("json to struct error"), std::string::npos);
}

TEST_F(GlobalConfigTest, OptionsOverrideTheConfiguration) {
  base::Logger::Instance().Open("kestrun_install");
  // D must be one of the machine's drives for "D:\\dl" to pass the folder check shown in the
  // folder-option test.
  testsupport::AddDrives(L"D");
  Seal(R"({"pullup_type":3,"install_mode":1,"ctrl_code":1})");
  // Expected: use_outer_resource=2 reads as false, show-install-tips=3 as true, a negative window
  // top is kept, and the handle takes the largest 64-bit unsigned value. The data folder keeps its
  // default while the download folder moves to D:, and the log shows the forced channel against
  // its origin 2000.
  const auto c = Start({L"--force-channel=7", L"--mode", L"2", L"--app-install-mode=0", L"--use-outer-resource=2",
                        L"--from=4", L"--auto-authorize=1", L"--download-directory", L"D:\\dl", L"--window-top=-5",
                        L"--parent-installer-window-handle=18446744073709551615", L"--show-install-tips=3",
                        L"--sdk-product=store", L"--install-action=1"});
  EXPECT_EQ(c->GetInstallConfig().channel_id, 7u);
  EXPECT_EQ(c->GetInstallConfig().install_mode, 2);
  EXPECT_EQ(c->GetInstallConfig().pullup_type, 3);
  EXPECT_EQ(c->ctrl_flags, 5);
  EXPECT_FALSE(c->use_outer_resource);
  EXPECT_EQ(c->from, 4);
  EXPECT_EQ(c->GetInstallConfig().auto_authorize, 1);
  EXPECT_EQ(c->GetDownloadDirectory(), L"D:\\dl");
  EXPECT_EQ(c->GetDataDirectory(), L"C:\\Program Files\\Corvane\\KestrunData");
  EXPECT_EQ(c->window_top, -5);
  EXPECT_FALSE(c->window_left);
  EXPECT_EQ(c->parent_installer_window_handle, 18446744073709551615ULL);
  EXPECT_TRUE(c->show_install_tips);
  EXPECT_EQ(c->sdk_product, "store");
  EXPECT_EQ(c->install_action, 1);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("[ForceChannel][Origin]:2000 [Force]: 7"), std::string::npos);
  EXPECT_NE(log.find("[PullupType]: 3 [InstallMode]: 2"), std::string::npos);
  EXPECT_NE(log.find("install version: 1.0.0.0 real 5.1.20.300"), std::string::npos);
}

TEST_F(GlobalConfigTest, ContinueInstallWithoutAUsableTaskKeepsDefaultsAndSkipsTheBlock) {
  Seal(R"({"channel_id":3})");
  // Covers no task and a task with count 3. In both runs neither the task's channel 9 nor the
  // sealed channel 3 is applied, and install_json stays empty. The store gets exactly one report
  // call (5, 0) with the task's text and count, or '' and 0 when there was no task, and never a
  // remove.
  for (const std::optional<int> count : {std::optional<int>(), std::optional<int>(3)}) {
    auto store = std::make_shared<RecordingTaskStore>();
    if (count) store->task = ContinueInstallTask{*count, R"({"channel_id":9})", "", 0};
    const auto c = Start({L"--auto-continue-install=1", L"--mode=2"}, store);
    EXPECT_EQ(c->GetInstallConfig().channel_id, 2000u);
    EXPECT_EQ(c->GetInstallConfig().install_mode, 2);
    EXPECT_TRUE(c->install_json.empty());
    EXPECT_TRUE(c->app_handed_over);
    ASSERT_EQ(store->calls.size(), 1u);
    EXPECT_EQ(store->calls[0], count ? R"(report 5 0 '{"channel_id":9}' 3 0)" : "report 5 0 '' 0 0");
  }
}

// A task with count 2 is applied: its text gives channel 9 and app_id "com.t", continue_count
// becomes 2, and the store gets one remove call with that text and count.
TEST_F(GlobalConfigTest, ContinueInstallTakesAndConsumesTheTask) {
  Seal(R"({"channel_id":3})");
  auto store = std::make_shared<RecordingTaskStore>();
  store->task = ContinueInstallTask{2, R"({"app_id":"com.t","channel_id":9})", "", 0};
  const auto c = Start({L"--auto-continue-install", L"1"}, store);
  EXPECT_EQ(c->GetInstallConfig().channel_id, 9u);
  EXPECT_EQ(c->GetInstallConfig().app_id, "com.t");
  EXPECT_EQ(c->continue_count, 2);
  EXPECT_TRUE(c->app_handed_over);
  ASSERT_EQ(store->calls.size(), 1u);
  EXPECT_EQ(store->calls[0], R"(remove {"app_id":"com.t","channel_id":9} 2 0)");
}

TEST_F(GlobalConfigTest, PseudoProtocolDirAndTheEmptiedUrlInTheSavedConfiguration) {
  // The URL's JSON form differs from its text (escaped quote and backslash) and another key holds
  // the same text: only the client_pseudo_protocol value is emptied.
  const std::string url = R"(kestrun://app/installAndNoticeDownloader?pkg=a"b&dir=C:\Games\My Apps&x=1)";
  json block = {{"client_pseudo_protocol", url}, {"app_id", url}, {"display_name", "d"}};
  Seal(block.dump());
  const auto c = Start({});
  EXPECT_EQ(c->GetInstallConfig().client_pseudo_protocol, url);
  EXPECT_EQ(c->pseudo_protocol_dir, R"(C:\Games\My Apps)");
  const json saved = json::parse(c->install_json);
  EXPECT_EQ(saved["client_pseudo_protocol"], "");
  EXPECT_EQ(saved["app_id"], url);
  EXPECT_EQ(c->merged_install_json, c->install_json);
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"InstallSource", L""),
            base::Utf8ToWide(c->install_json));
}

TEST_F(GlobalConfigTest, PrecedenceFromDefaultsToTheRegistryOverride) {
  // Block < from-source < command line < pseudo-protocol dir < registry override.
  testsupport::AddDrives(L"DE");
  Seal(R"({"channel_id":3,"pullup_type":4,"install_mode":1,"app_id":"blk",)"
       R"("client_pseudo_protocol":"kestrun://app/x?dir=C:\\FromBlock","version":"9.9.9.9"})");
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun", L"override_install_version",
                                 L"7.7.7.7"));
  // In a run that is not elevated, the override in the user's hive counts, unlike in the elevated
  // case checked next.
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});  // the user's own process
  const auto c = Start({L"--from-source", LR"({"channel_id":5,"install_mode":2})", L"--force-channel=8",
                        L"--pseudo-protocol=kestrun://app/x?dir=D:\\FromCmd&dir=E:\\Last"});
  EXPECT_EQ(c->GetInstallConfig().pullup_type, 4);           // block over defaults
  EXPECT_EQ(c->GetInstallConfig().install_mode, 2);          // from-source over block
  EXPECT_EQ(c->GetInstallConfig().channel_id, 8u);           // command line over from-source
  EXPECT_EQ(c->GetInstallConfig().app_id, "blk");
  // The option's URL replaces the block's, and within it the second dir (E:\Last) replaces the
  // first, since a later key wins in ParseUrlQuery.
  EXPECT_EQ(c->pseudo_protocol_dir, "E:\\Last");  // the option's URL, a later key winning
  EXPECT_EQ(c->GetInstallConfig().version, "7.7.7.7");       // registry override over the module version
}

// The version an elevated run reports decides what the server offers it: the user's hive cannot
// change it, the machine's can.
TEST_F(GlobalConfigTest, AnElevatedRunTakesTheVersionOverrideFromTheMachineOnly) {
  testsupport::UseSettings({{"processes", {{"elevated", true}}}});
  const std::wstring key = L"SOFTWARE\\Corvane\\Kestrun";
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, key, L"override_install_version", L"7.7.7.7"));
  EXPECT_EQ(Start({})->GetInstallConfig().version, "5.1.20.300");
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, key, L"override_install_version", L"6.6.6.6"));
  EXPECT_EQ(Start({})->GetInstallConfig().version, "6.6.6.6");
}

// Folders from options are taken only as absolute paths on a drive of the machine; the link's "dir",
// only forwarded to the store, is kept as written.
TEST_F(GlobalConfigTest, FolderOptionsMustBeAbsoluteOnADriveOfTheTable) {
  testsupport::AddDrives(L"D");
  const std::wstring default_download = L"C:\\Program Files\\Corvane\\KestrunData\\Component";
  const struct {
    const wchar_t* folder;
    bool taken;
    std::string link_dir;  // the link's "dir" as the store gets it: up to a second '?'
  } cases[] = {
      {L"D:\\dl", true, "D:\\dl"},
      {L"c:/dl", true, "c:/dl"},
      {L"Q:\\dl", false, "Q:\\dl"},
      {L"dl", false, "dl"},
      {L"..\\..\\dl", false, "..\\..\\dl"},
      {L"\\etc", false, "\\etc"},
      {L"\\\\server\\share\\dl", false, "\\\\server\\share\\dl"},
      {L"\\\\?\\UNC\\server\\share", false, "\\\\"},
      {L"D:\\dl\n-\tD:\\other", false, "D:\\dl\n-\tD:\\other"},  // a control character
  };
  // Accepted: D:, and c:/ with a lower-case drive and forward slash. Rejected, leaving the default
  // download folder: Q (no such drive), relative paths, a root without a drive, UNC paths and
  // control characters. The "\\?\UNC" case shows the link's dir cut at its '?' to "\\".
  for (const auto& test : cases) {
    const auto c = Start({L"--download-directory", test.folder,
                          std::wstring(L"--pseudo-protocol=kestrun://app/x?dir=") + test.folder});
    EXPECT_EQ(c->GetDownloadDirectory(), test.taken ? std::wstring(test.folder) : default_download) << test.folder;
    // The link's "dir" is only forwarded to the store: kept as written.
    EXPECT_EQ(c->pseudo_protocol_dir, test.link_dir) << test.folder;
  }
}

// The reference takes every key=value match, where the key is a run of characters other than '?'
// and '&' and the value may be empty. Keys match greedily: "a=b=c" gives "a=b" → "c" and "=a=b"
// gives "=a" → "b". "k=v?k=w" ends as k → w.
TEST(ParseUrlQuery, ScannerAgreesWithTheRegularExpression) {
  const std::vector<std::string> urls = {
      "kestrun://app/installAndNoticeDownloader?pkg=com.a&dir=C:\\x y&z=",
      "a=b=c",
      "=a=b",
      "=x&k=v",
      "?&=&==&a==",
      "no pairs here",
      "k=v?k=w",
      "p?q=1&&r=2?s",
      "",
      "x&y=%20+1",
  };
  const std::regex pattern("([^?&]+)=([^?&]*)");
  for (const auto& url : urls) {
    std::map<std::string, std::string> expected;
    for (auto it = std::sregex_iterator(url.begin(), url.end(), pattern); it != std::sregex_iterator(); ++it) {
      // A later match overwrites an earlier key, the same rule ParseUrlQuery keeps.
      expected[(*it)[1]] = (*it)[2];
    }
    EXPECT_EQ(ParseUrlQuery(url), expected) << url;
  }
  EXPECT_EQ(ParseUrlQuery("a=b=c"), (std::map<std::string, std::string>{{"a=b", "c"}}));
}

TEST(ParseUrlQuery, LongOutsideTextIsScannedWithoutRecursion) {
  // A key of 4,000,000 characters and a value of 1,000,000 must come out as one pair with the
  // value's full length.
  const std::string url = "kestrun://x?" + std::string(4'000'000, 'k') + "=" + std::string(1'000'000, 'v');
  const auto pairs = ParseUrlQuery(url);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs.begin()->second.size(), 1'000'000u);
}

TEST(GlobalConfigShared, RunTimeFieldsCrossThreads) {
  GlobalConfig config({L"installer.exe"});
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config.SetMainVersion("5.0.0." + std::to_string(i));
      config.SetErrorMessages("m" + std::to_string(i), "n", "o");
      config.SetCurrentComponent("c" + std::to_string(i));
      config.error_code = i;
      config.detail_code_2 = i;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const auto version = config.GetMainVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->rfind("5.0.0.", 0) == 0 || *version == "1.0.0.0", true);
    (void)config.GetErrorMessage();
    (void)config.GetCurrentComponent();
    (void)config.error_code.load();
  }
  writer.join();
  EXPECT_EQ(config.GetMainVersion(), "5.0.0.1999");
  EXPECT_EQ(config.GetCurrentComponent(), "c1999");
  EXPECT_EQ(config.error_code, 1999);
}

// What the window changes while the install task and the reporter read: every field through its
// accessor, from several threads at once (the sanitizer pass runs this under ThreadSanitizer).
TEST_F(GlobalConfigTest, WindowFieldsFoldersAndCarouselCrossThreads) {
  // The two URLs become two carousel entries, a count that no write may change.
  Seal(R"({"app_id":"com.example.game","carousel_image_url":["http://127.0.0.1/a.png","http://127.0.0.1/b.png"]})");
  const auto started = Start({});
  GlobalConfig& config = *started;
  ASSERT_EQ(config.GetCarouselImages().size(), 2u);
  constexpr int kRounds = 1000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      config.SetDisplayName("Game " + std::to_string(i));
      config.SetAppType(i % 3);
      config.SetCreateDesktopLink(i % 2);
      config.SetCreateStartMenuLink((i + 1) % 2);
      config.SetInstallDirectoryForTesting(L"D:\\Games\\" + std::to_wstring(i));
      config.SetDownloadDirectoryForTesting(L"D:\\Downloads\\" + std::to_wstring(i));
      config.SetDataDirectoryForTesting(L"D:\\Data\\" + std::to_wstring(i));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // For i = 999 the index is 999 % 2 = 1, so image 1's last path is C:\img999. Index 2 is past
      // the end and must return false.
      EXPECT_TRUE(config.SetCarouselImageReady(static_cast<std::size_t>(i % 2), L"C:\\img" + std::to_wstring(i)));
    }
    EXPECT_FALSE(config.SetCarouselImageReady(2, L"C:\\none"));
  });
  // Each copy a reader takes must be whole: app_id is never changed, the display name is empty or
  // a written "Game n", and the install folder is either the default under C:\Program Files or a
  // written D:\Games path.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const InstallConfig held = config.GetInstallConfig();
        EXPECT_EQ(held.app_id, "com.example.game");
        const auto name = config.GetDisplayName();
        EXPECT_TRUE(name && (name->empty() || name->starts_with("Game ")));
        const std::wstring folder = config.GetInstallDirectory();
        EXPECT_TRUE(folder.starts_with(L"C:\\Program Files") || folder.starts_with(L"D:\\Games")) << folder;
        (void)config.GetDownloadDirectory();
        (void)config.GetDataDirectory();
        (void)config.GetCreateDesktopLink();
        (void)config.GetCreateStartMenuLink();
        (void)config.GetAppType();
        EXPECT_EQ(config.GetCarouselImages().size(), 2u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After every thread has joined, the last round (999) is what stands, and the display name read
  // through its accessor equals the one in the copied install configuration.
  EXPECT_EQ(config.GetDisplayName(), "Game " + std::to_string(kRounds - 1));
  EXPECT_EQ(config.GetInstallConfig().display_name, config.GetDisplayName());
  EXPECT_EQ(config.GetInstallDirectory(), L"D:\\Games\\" + std::to_wstring(kRounds - 1));
  const auto images = config.GetCarouselImages();
  EXPECT_TRUE(images[0].ready && images[1].ready);
  EXPECT_EQ(images[1].local_path, L"C:\\img" + std::to_wstring(kRounds - 1));
}

}  // namespace
}  // namespace app
