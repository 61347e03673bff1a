/*
 * Tests the install-state answers. They cover the fully-installed rule over a table of registry
 * and file states, the once-per-process caching, and the run predicates over InstallConfig values.
 * They also cover the disk space parsed from app-information replies and the default directory
 * chosen from a saved drive table. Each table case clears the registry hives and the install
 * folder first, so no case leaks into the next. A stub AppInfoSource counts requests to show when
 * a reply is asked for again.
 */
#include "app/install_state.h"

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "sandbox_env.h"

namespace app {
namespace {

using nlohmann::json;

TEST(StorePredicates, FullyInstalledOverATableOfStoreStates) {
  MultiInst::Instance().Init(L"Kestrun");
  const MultiInst& inst = MultiInst::Instance();
  // One row per store state. The last two fields default to true, so most rows describe a complete
  // install.
  struct Case {
    const char* name;
    const wchar_t* version;  // "Version" of the store's key and of the root; null: none
    bool store_files;
    bool module;
    std::uint64_t brand_code;
    bool installed;
    bool fully;
    bool root_version = true;          // the root's "Version" in HKCU, the last write of an install
    bool machine_root_version = true;  // the root's "Version" in HKLM, written just before it
  };
  const std::vector<Case> cases = {
      {"not installed", nullptr, false, false, 0, false, false},
      {"version but no store files", L"3.0.90.0", false, true, 0, false, false},
      {"module present, brand code 10", L"3.0.90.0", true, true, 10, true, true},
      {"no module, brand code 10", L"3.0.80.0", true, false, 10, true, false},
      {"no module, older store", L"3.0.86.9", true, false, 0, true, true},
      {"no module, store 3.0.87.0", L"3.0.87.0", true, false, 0, true, false},
      // The store's setup has run, the install has not written its last value.
      {"install cut short", L"3.0.90.0", true, false, 0, false, false, false},
      {"install cut short, module present", L"3.0.90.0", true, true, 0, false, false, false},
      {"install cut between the two hives", L"3.0.90.0", true, true, 0, false, false, false, true},
      // A run without elevation writes no HKLM value.
      {"only the user's hive", L"3.0.90.0", true, true, 10, true, true, true, false},
  };
  // The store's product key, which holds the version and BrandCode.
  const std::wstring product_key = inst.GetPath(1);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Both hives and the install folder are cleared so that no case inherits the previous case's
    // state.
    base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, inst.GetPath(0));
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, inst.GetPath(0));
    platform::RemoveAll(inst.GetInstallPath(false));
    if (test.version) {
      // The store's setup program writes its version to both hives.
      for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
        ASSERT_TRUE(base::RegSetString(hive, product_key, L"Version", test.version));
      }
      if (test.root_version) {
        ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, inst.GetPath(0), L"Version", test.version));
      }
      if (test.machine_root_version) {
        ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"Version", test.version));
      }
    }
    // BrandCode is written in every case, as 0 where it should not matter.
    ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, product_key, L"BrandCode", test.brand_code));
    const std::wstring folder = inst.GetVersionFolder(1, true);
    if (test.store_files) {
      ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\KestrunStore.exe", ""));
      ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\Kestrun.exe", ""));
    }
    if (test.module) {
      // When present, the UI DLL alone decides "fully", whatever the version or brand code.
      ASSERT_TRUE(platform::WriteFileBytes(GetStoreUiDllPath(), ""));
    }
    // Read as the user's own process reads them (an elevated one's reading: MultiInstTest); writes
    // to HKLM need root's rights.
    testsupport::UseSettings({{"processes", {{"elevated", false}}}});
    EXPECT_EQ(inst.IsStoreInstalled(), test.installed);
    // Given the live installed answer rather than the cached one, so each row is judged on its own
    // state.
    EXPECT_EQ(EvaluateAppStoreFullyInstalled(inst.IsStoreInstalled()), test.fully);
    // Clears the settings again before the next case.
    testsupport::UseSettings(json::object());
  }
}

TEST(StorePredicates, ComputedOnceForTheRun) {
  MultiInst::Instance().Init(L"Kestrun");
  const MultiInst& inst = MultiInst::Instance();
  // The first answers of the process, whichever test asked first.
  const bool installed = IsAppStoreInstalled();
  // Like the installed answer, these are cached, so every later call in the process must return
  // them.
  const bool fully = IsAppStoreFullyInstalled();
  const bool not_fully = IsAppStoreInstalledNotFully();
  // The store's state turns over later in the run: none of the answers follows.
  if (installed) {
    base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, inst.GetPath(0));
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, inst.GetPath(0));
    platform::RemoveAll(inst.GetInstallPath(false));
  } else {
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(1), L"Version", L"3.1.0.0"));
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(0), L"Version", L"3.1.0.0"));
    }
    const std::wstring folder = inst.GetVersionFolder(1, true);
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\KestrunStore.exe", ""));
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\Kestrun.exe", ""));
    ASSERT_TRUE(platform::WriteFileBytes(GetStoreUiDllPath(), ""));
    // Confirms that the live check now sees the store before the cached answers are compared.
    ASSERT_TRUE(inst.IsStoreInstalled());
  }
  EXPECT_EQ(IsAppStoreInstalled(), installed);
  EXPECT_EQ(IsAppStoreFullyInstalled(), fully);
  EXPECT_EQ(IsAppStoreInstalledNotFully(), not_fully);
}

TEST(RunPredicates, TargetAppSilentAndStoreSdk) {
  struct Case {
    std::optional<std::string> app_id;
    std::optional<std::int32_t> app_pullup_type;
    bool target;
  };
  // The last row keeps its target because com.deveveza.installer lacks the prefix's final dot, and
  // a pull-up type of 1 does not block it.
  const std::vector<Case> cases = {
      {"", 0, false},
      {std::nullopt, 0, false},
      {"com.deveveza.install.anything", 0, false},
      {"com.example.game", 2, false},
      {"com.example.game", 0, true},
      {"com.example.game", std::nullopt, true},
      {"com.deveveza.installer", 1, true},
  };
  for (const auto& test : cases) {
    // A fresh config for each case, so no fields from an earlier case remain.
    GlobalConfig config({L"installer.exe"});
    config.UpdateInstallConfig([&](InstallConfig& c) {
      c.app_id = test.app_id;
      c.app_pullup_type = test.app_pullup_type;
    });
    EXPECT_EQ(HasTargetApp(config), test.target) << test.app_id.value_or("(none)");
  }
  GlobalConfig config({L"installer.exe"});
  EXPECT_FALSE(IsSilentInstallMode(config));
  config.UpdateInstallConfig([](InstallConfig& c) { c.install_mode = 2; });
  EXPECT_TRUE(IsSilentInstallMode(config));
  EXPECT_FALSE(IsFromStoreSdk(config));
  // Source matching is case-sensitive, so the lowercase spelling is rejected.
  config.UpdateInstallConfig([](InstallConfig& c) { c.source_trace = "deveveza"; });
  EXPECT_FALSE(IsFromStoreSdk(config));
  config.UpdateInstallConfig([](InstallConfig& c) { c.source_trace = "DevevEza"; });
  EXPECT_TRUE(IsFromStoreSdk(config));
}

TEST(DiskSpace, RequiredSpaceFromTheApplicationInformation) {
  // Builds a reply whose first app carries ext_info as a JSON string, the shape the parser
  // expects.
  auto reply = [](json ext_info) {
    return json{{"apps", json::array({json{{"ext_info", ext_info.dump()}}})}}.dump();
  };
  const std::uint64_t fallback = kDefaultDiskSpaceRequired;
  // Each reply is paired with the space it should yield. A string or negative value, a missing
  // key, a non-string ext_info, unparsable text or a non-object top level all give the 20 GiB
  // default.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {reply({{"disk_space_required", 1073741824}}), 1073741824},
      {json{{"apps", {{"k", {{"ext_info", R"({"disk_space_required":5})"}}}}}}.dump(), 5},  // object of apps
      {json{{"apps", json::array()}}.dump(), fallback},
      {json{{"apps", nullptr}}.dump(), fallback},
      {json{{"other", 1}}.dump(), fallback},
      {reply({{"something", 1}}), fallback},
      {reply({{"disk_space_required", "5"}}), fallback},
      {reply({{"disk_space_required", -5}}), fallback},
      {json{{"apps", json::array({json{{"ext_info", 7}}})}}.dump(), fallback},
      {json{{"apps", json::array({json{{"ext_info", "not json"}}})}}.dump(), fallback},
      {"", fallback},
      {"[1]", fallback},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(GetAppDiskSpaceRequired(text), expected) << text;
}

// Stub source: records each app id it is asked for and returns the configured answer, which is
// nullopt until set.
class CountingAppInfo : public AppInfoSource {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  std::optional<std::string> RequestAppInfo(const std::string& app_id) override {
    asked.push_back(app_id);
    return answer;
  }
};

TEST(DefaultDirectories, PreferredDriveAndRequiredSpace) {
  // C has 30 GiB free on an HDD, D has 10 GiB free on an SSD, and E is FAT32 with 900 GiB free.
  platform::DriveInfo c;
  c.letter = L'C';
  c.host = "drives/C";
  c.free_bytes = 30ULL << 30;
  c.total_bytes = 100ULL << 30;
  c.ssd = false;
  platform::DriveInfo d = c;
  d.letter = L'D';
  d.host = "drives/D";
  d.free_bytes = 10ULL << 30;
  d.ssd = true;
  platform::DriveInfo e = d;
  e.letter = L'E';
  e.host = "drives/E";
  e.file_system = "FAT32";
  e.free_bytes = 900ULL << 30;
  ASSERT_TRUE(platform::SaveDriveTableForTesting({c, d, e}));

  // ParseCmd sets the app id that the requests below use.
  GlobalConfig config({L"installer.exe", L"--app-id=com.example.game"});
  config.ParseCmd();
  auto info = std::make_shared<CountingAppInfo>();
  config.app_info_source = info;
  // No reply: 20 GiB needed, only C has it.
  config.InitDefaultDirectory();
  ASSERT_EQ(config.GetDiskInfoList().size(), 2u);
  EXPECT_EQ(config.GetDefaultDiskRoot(), L"C:/");
  EXPECT_EQ(config.GetInstallDirectory(), L"C:\\Program Files\\Corvane\\Kestrun");
  // A failed request is asked again on the next refresh; a reply is kept.
  info->answer = json{{"apps", {{{"ext_info", R"({"disk_space_required":1073741824})"}}}}}.dump();
  // A reply now exists, so the id is requested a second time, and the 1 GiB requirement lets D
  // sort ahead of C.
  config.RefreshDiskList();
  EXPECT_EQ(info->asked, (std::vector<std::string>{"com.example.game", "com.example.game"}));
  EXPECT_EQ(config.disk_space_required, 1073741824u);
  EXPECT_EQ(config.GetDiskInfoList().front().root, L"D:/");  // both have enough now: the SSD first
  // Because the reply is kept, there is no third request, and D becomes the default root.
  config.InitDefaultDirectory();
  EXPECT_EQ(info->asked.size(), 2u);
  EXPECT_EQ(config.GetInstallDirectory(), L"D:\\Program Files\\Corvane\\Kestrun");
  EXPECT_EQ(config.GetDataDirectory(), L"D:\\Program Files\\Corvane\\KestrunData");
  EXPECT_EQ(config.GetDownloadDirectory(), L"D:\\Program Files\\Corvane\\KestrunData\\Component");
}

TEST(DefaultDirectories, NoFixedNtfsDriveFallsBackToC) {
  // Only a removable drive exists. It is left out, so the list is empty, no default root is set,
  // and the folders fall back to drive C.
  platform::DriveInfo removable;
  removable.letter = L'C';
  removable.host = "drives/C";
  removable.fixed = false;
  ASSERT_TRUE(platform::SaveDriveTableForTesting({removable}));
  GlobalConfig config({L"installer.exe"});
  config.InitDefaultDirectory();
  EXPECT_TRUE(config.GetDiskInfoList().empty());
  EXPECT_EQ(config.GetDefaultDiskRoot(), L"");
  EXPECT_EQ(config.GetInstallDirectory(), L"C:\\Program Files\\Corvane\\Kestrun");
  EXPECT_EQ(config.GetDataDirectory(), L"C:\\Program Files\\Corvane\\KestrunData");
  EXPECT_EQ(config.GetDownloadDirectory(), L"C:\\Program Files\\Corvane\\KestrunData\\Component");
}

}  // namespace
}  // namespace app
