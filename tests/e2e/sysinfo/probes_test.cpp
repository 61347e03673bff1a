/*
 * Tests the system probes end to end. Security software detection runs against fake WMI answers in
 * a sandbox file, and its sum is kept in the machine hive. The SSID is read from a fixture device
 * tree through a fake source. The tests also cover the running executable's names, the locale
 * taken from environment variables, and the case-insensitive substring helpers. Store-only
 * detection is driven by starting a copy of the probe program under the store's file name, while
 * in-process calls check that other programs skip detection. Settings overrides point the platform
 * layer at temp folders before the code under test runs.
 */
#include "sysinfo/probes.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

using testing::ReadOutput;
using testing::Start;
using testing::WriteText;

// wmi.json in the sandbox root answers WMI queries, nested as namespace, then class, then rows.
void WriteWmiAnswers(const nlohmann::json& answers) { WriteText(testsupport::SandboxRoot() / "wmi.json", answers.dump()); }

// Builds one AntiVirusProduct row per name under ROOT\SecurityCenter2. Names are JSON, so a case
// can also pass a non-string such as a number.
nlohmann::json AntivirusNames(const std::vector<nlohmann::json>& names) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& name : names) rows.push_back({{"displayName", name}});
  return {{"ROOT\\SecurityCenter2", {{"AntiVirusProduct", rows}}}};
}

const app::MultiInst& Product() {
  app::MultiInst::Instance().Init(L"Kestrun");
  return app::MultiInst::Instance();
}

class SecuritySoftwareTest : public ::testing::Test {
 protected:

  // nullopt when no SecuritySoftwareType QWORD exists in the machine hive, unlike a stored 0.
  std::optional<std::uint64_t> Stored() const {
    if (!base::RegHasQwordHklm(root_, L"SecuritySoftwareType")) return std::nullopt;
    return base::RegGetQword(base::HKEY_LOCAL_MACHINE, root_, L"SecuritySoftwareType", 0);
  }

  // Runs the probe program copied under `name`; its output.
  std::string RunStoreProbe(const std::wstring& name, bool de_elevated = false, const std::wstring& wait_ms = L"10000") {
    // A new folder per run, so the copy's file name is what makes the probe act as the store.
    const auto folder = testsupport::MakeTempDir("store");
    // Root runs a program only from folders root alone can change.
    if (de_elevated) std::filesystem::permissions(folder, std::filesystem::perms::all);
    const auto copy = folder / name;
    std::filesystem::copy_file(KESTRUN_SYSINFO_PROBE, copy, std::filesystem::copy_options::overwrite_existing);
    // Unlike the opengl fixture, the probe's exit code is not checked here; only its output and
    // the registry are.
    auto probe = Start(L"\"" + platform::WindowsPathOf(copy) + L"\" security " + wait_ms, de_elevated);
    std::string out = ReadOutput(probe);
    EXPECT_TRUE(probe.Wait(15000));
    return out;
  }

  // The product path at index 0, where the security type is stored.
  const std::wstring root_ = Product().GetPath(0);
};

TEST_F(SecuritySoftwareTest, StoreProcessRecordsTheSumOfTheProductsFound) {
  struct Case {
    const char* what;
    nlohmann::json answers;
    std::uint64_t expected;
  } cases[] = {
      {"two of code 1 and one of 10",
       AntivirusNames({"Vellgard Total Security", "Vellgard Firewall", "trinet Endpoint", "", 42}), 11},
      {"no product", AntivirusNames({}), 0},
      {"connect fails", {{"failing", {"connect"}}, {"ROOT\\SecurityCenter2", AntivirusNames({"trinet"})["ROOT\\SecurityCenter2"]}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stored value is deleted before each case so the last case's sum cannot pass for this
    // one's.
    base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, root_);
    WriteWmiAnswers(c.answers);
    // This name differs in case from the one in the de-elevated test; both runs act as the store.
    RunStoreProbe(L"kestrunstore.exe");
    EXPECT_EQ(Stored(), c.expected);
  }
}

TEST_F(SecuritySoftwareTest, DeElevatedStoreCannotRecord) {
  WriteWmiAnswers(AntivirusNames({"Vellgard"}));
  // The de-elevated store prints 0 and cannot write the machine hive, so nothing is stored.
  EXPECT_EQ(RunStoreProbe(L"KestrunStore.exe", /*de_elevated=*/true, L"1000"), "0\n");
  EXPECT_EQ(Stored(), std::nullopt);
}

TEST_F(SecuritySoftwareTest, OtherProgramsDetectNothingAndKeepTheFirstValueRead) {
  WriteWmiAnswers(AntivirusNames({"Vellgard"}));
  // The test binary is not the store, so 0 comes back and, even after a 200 ms pause, no detection
  // has stored anything.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Stored(), std::nullopt);  // this program is not the store: no detection ran

  // The first stored value read is kept: after 110 is read, a later write of 1 is not seen.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root_, L"SecuritySoftwareType", 110));
  EXPECT_EQ(GetSecuritySoftwareType(), 110);
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root_, L"SecuritySoftwareType", 1));
  EXPECT_EQ(GetSecuritySoftwareType(), 110);
}

TEST_F(SecuritySoftwareTest, DetectionCountsEachCodeOnceByTheFirstMatchingRow) {
  // Adds a brand fragment for code 1000 through settings, used by one case below.
  testsupport::UseSettings({{"security_software", {{"brand_1000", "测试"}}}});
  struct Case {
    std::vector<nlohmann::json> names;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0},
      {{"Vellgard", "Vellgard Internet Security"}, 1},
      {{"Vellgard", "trinet"}, 11},
      {{"vellgard", "TRINET"}, 0},  // the search is case-sensitive
      {{"trinet by Vellgard"}, 1},  // one name counts once, by the lowest code
      {{"测试安全卫士", "trinet"}, 1010},
      {{"青岚杀毒", "霜卫"}, 10100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.names).dump());
    WriteWmiAnswers(AntivirusNames(c.names));
    // Called directly, detection runs and stores its sum even in the test binary.
    DetectSecuritySoftware();
    EXPECT_EQ(Stored(), c.expected);
  }
}

// Wireless interfaces in a fixture device tree, their SSIDs from a fake source.
struct FakeWlan {
  // The error code Open returns; 0 means success.
  static inline std::uint32_t open_error = 0;
  // Maps an interface name to the error code and SSID bytes that QuerySsid gives back.
  static inline std::map<std::string, std::pair<std::uint32_t, std::string>> ssids;
};

class FakeSsidSource final : public platform::SsidSource {
 public:
  std::uint32_t Open() override { return FakeWlan::open_error; }
  std::uint32_t QuerySsid(const std::string& name, std::string& ssid) override {
    const auto it = FakeWlan::ssids.find(name);
    // A name missing from the map returns error 5 and leaves ssid untouched.
    if (it == FakeWlan::ssids.end()) return 5;
    ssid = it->second.second;
    return it->second.first;
  }
};

class WifiTest : public ::testing::Test {
 protected:
  // Each test gets a fresh sys root and a reset fake, and it opens the log that Log() reads back.
  void SetUp() override {
    sys_ = testsupport::MakeTempDir("sys");
    testsupport::UseSettings({{"platform", {{"sys_root", sys_.string()}}}});
    FakeWlan::open_error = 0;
    FakeWlan::ssids.clear();
    ASSERT_TRUE(base::Logger::Instance().Open("wifi"));
  }

  // Each call gives a new WifiSsid its own fresh fake source.
  static std::string Ssid() { return WifiSsid(std::make_unique<FakeSsidSource>()).ssid(); }

  // An interface is a folder under class/net; a wireless subfolder marks it wireless, and
  // operstate holds its state plus a newline.
  void AddDevice(const std::string& name, bool wireless, const char* operstate) {
    const auto device = sys_ / "class/net" / name;
    std::filesystem::create_directories(device);
    if (wireless) std::filesystem::create_directories(device / "wireless");
    WriteText(device / "operstate", std::string(operstate) + "\n");
  }

  // Closes the logger before reading its file; a file that cannot be read counts as empty.
  std::string Log() {
    base::Logger::Instance().Close();
    return platform::ReadFileBytes(base::Logger::Instance().path()).value_or("");
  }

  std::filesystem::path sys_;
};

// Of the wireless interfaces that are up, the later one, wlan1, wins. Wired eth0, down wlan2 and
// dormant wlp3s0 are skipped, and no failure is logged.
TEST_F(WifiTest, LaterConnectedInterfaceWins) {
  AddDevice("eth0", false, "up");
  AddDevice("wlan0", true, "up");
  AddDevice("wlan1", true, "up");
  AddDevice("wlan2", true, "down");
  AddDevice("wlp3s0", true, "dormant");
  FakeWlan::ssids = {{"eth0", {0, "wired"}}, {"wlan0", {0, "home"}}, {"wlan1", {0, "office"}},
                     {"wlan2", {0, "old"}}, {"wlp3s0", {0, "later"}}};
  EXPECT_EQ(Ssid(), "office");
  EXPECT_EQ(Log().find("failed"), std::string::npos);
}

TEST_F(WifiTest, SsidBytesThatAreNotUtf8BecomeReplacementCharacters) {
  AddDevice("wlan0", true, "up");
  // The lone byte after "caf" is not valid UTF-8 and becomes the replacement character's three
  // bytes, while the valid sequence after the dash is kept.
  FakeWlan::ssids = {{"wlan0", {0, std::string("caf\xE9-\xE5\x92\x96", 8)}}};
  EXPECT_EQ(Ssid(), "caf\xEF\xBF\xBD-\xE5\x92\x96");
}

// A down wireless interface is not connected, so the result is empty, and that is not logged as a
// failure.
TEST_F(WifiTest, NoWirelessInterfaceGivesNothing) {
  AddDevice("eth0", false, "up");
  AddDevice("wlan0", true, "down");
  EXPECT_EQ(Ssid(), "");
  EXPECT_EQ(Log().find("failed"), std::string::npos);
}

// Three failures in turn: the open fails, then the interface list cannot be read, then one query
// fails while the other interface still gives its SSID.
TEST_F(WifiTest, EachFailureIsLogged) {
  FakeWlan::open_error = platform::kErrorServiceNotActive;
  EXPECT_EQ(Ssid(), "");

  FakeWlan::open_error = 0;  // no class/net folder at all: the list cannot be read
  EXPECT_EQ(Ssid(), "");

  AddDevice("wlan0", true, "up");
  AddDevice("wlan1", true, "up");
  FakeWlan::ssids = {{"wlan0", {0, "first"}}, {"wlan1", {19, ""}}};
  EXPECT_EQ(Ssid(), "first");

  const std::string log = Log();
  // Each message names a platform call and its error code: 1062 from the open, 2 from the missing
  // folder, 19 from the fake query. The checks below also require them in that order.
  const auto open = log.find("WlanOpenHandle failed with error: 1062");
  const auto enumerate = log.find("WlanEnumInterfaces failed with error: 2");
  const auto query = log.find("WlanQueryInterface failed with error: 19");
  EXPECT_NE(open, std::string::npos) << log;
  EXPECT_NE(enumerate, std::string::npos) << log;
  EXPECT_NE(query, std::string::npos) << log;
  EXPECT_LT(open, enumerate);
  EXPECT_LT(enumerate, query);
}

// Under a copied name with two dots, the probe prints the name with only the last extension
// removed, then the copy's folder.
TEST(OwnModule, NamesOfTheRunningExecutable) {
  const auto folder = testsupport::MakeTempDir("names");
  const auto copy = folder / "a.b.exe";
  std::filesystem::copy_file(KESTRUN_SYSINFO_PROBE, copy);
  auto probe = Start(L"\"" + platform::WindowsPathOf(copy) + L"\" names");
  EXPECT_EQ(ReadOutput(probe), "a.b\n" + base::WideToUtf8(platform::WindowsPathOf(folder)) + "\n");

  // In-process, the names come from the test binary; the module path is the folder holding the
  // executable.
  EXPECT_EQ(GetExeBaseName(), L"sysinfo_e2e_tests");
  EXPECT_EQ(GetCurrentModulePath(), platform::PathParent(platform::OwnExecutablePath()));
}

// Sets the locale variables for a scope and restores them after.
class LocaleEnvironment {
 public:
  // Saves each variable's value, or its absence, in kNames order; a null argument then unsets that
  // variable.
  LocaleEnvironment(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    Set("LC_ALL", lc_all);
    Set("LC_MESSAGES", lc_messages);
    Set("LANG", lang);
  }
  // Restores each variable from saved_ by index, unsetting those that were absent.
  ~LocaleEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(Locale, LanguageAndCountryOfTheFirstSetVariable) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const wchar_t* name;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", L"zh-CN"},
      {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", L"en-US"},
      {"", "de_DE@euro", "zh_CN.UTF-8", L"de-DE"},
      {nullptr, nullptr, "C", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {"POSIX", nullptr, "zh_CN.UTF-8", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {nullptr, nullptr, "fr", L"fr-DEFAULT_VALUE"},
      {nullptr, nullptr, "_TW.Big5", L"DEFAULT_VALUE-TW"},
      {nullptr, nullptr, nullptr, L"DEFAULT_VALUE-DEFAULT_VALUE"},
  };
  // The first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty is used. Language and
  // country are cut before the codeset or modifier, C and POSIX give defaults for both, and a
  // missing part gets the default alone.
  for (const auto& c : cases) {
    // Each iteration's environment is restored before the next case sets its own.
    const LocaleEnvironment environment(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(GetLocaleName(), c.name) << (c.lang ? c.lang : "(unset)");
  }
  const LocaleEnvironment environment(nullptr, nullptr, "ja_JP.eucJP");
  // GetLocaleCountry gives only the country part, here cut before the codeset.
  EXPECT_EQ(GetLocaleCountry(), L"JP");
}

// Both sides are lowered before the search. An empty needle is found anywhere, even in an empty
// string, and the C-string variant treats a null needle as found.
TEST(ContainsNoCase, LowersBothSides) {
  EXPECT_TRUE(ContainsNoCase(L"C:\\Apps\\KESTRUNSTORE.EXE", L"KestrunStore.exe"));
  EXPECT_TRUE(ContainsNoCase(L"anything", L""));
  EXPECT_TRUE(ContainsNoCase(L"", L""));
  EXPECT_FALSE(ContainsNoCase(L"Kestrun.exe", L"KestrunStore.exe"));
  EXPECT_TRUE(ContainsNoCaseCStr(L"kestrunstore.exe", L"KestrunStore.exe"));
  EXPECT_TRUE(ContainsNoCaseCStr(L"x", nullptr));
}

}  // namespace
}  // namespace sysinfo
