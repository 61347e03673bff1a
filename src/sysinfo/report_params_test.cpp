// Reporting start-up: the SDK configuration's debug switch and folders, the static parameters over
// fixture power-supply trees and stored identifiers, the detection thread over recorded machines,
// and the processor count and power state of the layer.
#include "sysinfo/report_params.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/xxtea.h"
#include "identity/device_id.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/system_power.h"
#include "recorded_cpu.h"
#include "sandbox_env.h"
#include "sysinfo/graphic_info.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using testsupport::CpuVendor;

// Initialises the singleton before handing it out; biz_id below expects this name.
app::MultiInst& Product() {
  app::MultiInst::Instance().Init(L"Kestrun");
  return app::MultiInst::Instance();
}

// The product's HKLM key, where the configuration and detection values are written.
std::wstring Root() { return Product().GetPath(0); }

TEST(TravikConfigTest, DebugOnlyForTheQwordOneAndTheKeyAndStoreFromTheSettings) {
  testsupport::UseSettings({{"sysinfo", {{"app_key", "K3UO0PON7ONN8ZSZ"}}}});
  const std::wstring root = Root();
  struct Case {
    const char* what;
    std::function<void()> store;
    bool debug;
  };
  // The cases write the same value in turn, and nothing deletes it, so "absent" must run first.
  // Only a QWORD of exactly 1 turns debug on; a string "1" replacing it does not.
  const std::vector<Case> cases = {
      {"absent", [] {}, false},
      {"qword 1", [&] { base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"DEV_enable_travik_debug", 1); }, true},
      {"qword 2", [&] { base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"DEV_enable_travik_debug", 2); }, false},
      {"string 1", [&] { base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"DEV_enable_travik_debug", L"1"); }, false},
  };
  for (const Case& c : cases) {
    c.store();
    TravikConfig config;
    // A caller-set field that BuildTravikConfig must leave as it is.
    config.stop_wait_ms = 1000;
    BuildTravikConfig(config);
    EXPECT_EQ(config.debug, c.debug) << c.what;
    EXPECT_EQ(config.app_key, "K3UO0PON7ONN8ZSZ");
    EXPECT_EQ(config.stop_wait_ms, 1000);
    // The run's own: the user's for a de-elevated run, root's for an elevated one.
    const std::wstring db = Product().GetRunDbFolder();
    ASSERT_FALSE(db.empty());
    EXPECT_EQ(config.db_dir, base::WideToUtf8(db));
    // The folder must exist after the call, not only be named.
    EXPECT_TRUE(fs::is_directory(platform::HostPath(db)));
  }
}

// A power-supply tree below a fixture sys root.
struct PowerFixture {
  fs::path sys = testsupport::SandboxRoot() / "sys";
  void Supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
    for (const auto& [attribute, value] : attributes) {
      // Written with a trailing newline, as sysfs attribute files read.
      testing::WriteText(sys / "class/power_supply" / name / attribute, value + "\n");
    }
  }
  // Points the platform layer's sys root at the fixture for the calls that follow.
  void Use() { testsupport::UseSettings({{"platform", {{"sys_root", sys.string()}}}}); }
};

TEST(StaticReportParamsTest, PowerFromTheSupplyTree) {
  struct Case {
    const char* what;
    std::map<std::string, std::map<std::string, std::string>> supplies;
    bool tree;
    const char* laptop;
    const char* ac;
  };
  // laptop is "1" only with a present battery. ac_status follows an online Mains supply ("1" or
  // "0") and is "255" when no Mains supply is found.
  const std::vector<Case> cases = {
      {"desktop", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, true, "0", "1"},
      {"laptop on battery",
       {{"ADP1", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "40"}}}},
       true, "1", "0"},
      {"battery not present", {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, true, "0", "255"},
      {"no supplies at all", {}, true, "0", "255"},
      {"no supply folder", {}, false, "0", "255"},
  };
  for (const Case& c : cases) {
    PowerFixture fixture;
    // Each case gets its own subfolder, so an earlier case's supplies never show in a later one.
    fixture.sys /= c.what;
    fs::create_directories(fixture.sys);
    // Only the last case leaves the power_supply folder out, and only there does
    // GetSystemPowerStatus fail; an empty folder still succeeds.
    if (c.tree) fs::create_directories(fixture.sys / "class/power_supply");
    for (const auto& [name, attributes] : c.supplies) fixture.Supply(name, attributes);
    fixture.Use();
    const auto params = BuildStaticReportParams();
    EXPECT_EQ(params.at("laptop"), c.laptop) << c.what;
    EXPECT_EQ(params.at("ac_status"), c.ac) << c.what;
    platform::SystemPowerStatus status;
    EXPECT_EQ(platform::GetSystemPowerStatus(status), c.tree) << c.what;
  }
}

TEST(StaticReportParamsTest, EveryKeyIsPresentAndTheSessionIsNewForEachBuild) {
  Product();
  const auto first = BuildStaticReportParams();
  const std::set<std::string> keys = {
      "architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
      "windows_manufacturer", "locale", "system_type", "system_version", "physical_memory", "session_id",
      "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy",
      "opengl_demo_enable", "image_type", "win_oaid", "pc_oaid", "mobile_oaid", "pc_old_oaid"};
  std::set<std::string> got;
  for (const auto& [key, value] : first) got.insert(key);
  // Set equality: a missing key and an extra key both fail.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(first.at("biz_id"), "Kestrun");
  EXPECT_EQ(first.at("system_type"), "windows");
  EXPECT_EQ(first.at("power_strategy"), "0");
  EXPECT_EQ(first.at("image_type"), "-1");
  EXPECT_GT(std::stoi(first.at("logic_cpu_core_number")), 0);
  // 36 characters, the length of a hyphenated UUID, and a new one on every build.
  EXPECT_EQ(first.at("session_id").size(), 36u);
  EXPECT_NE(BuildStaticReportParams().at("session_id"), first.at("session_id"));
}

TEST(StaticReportParamsTest, StoredIdentifiersAbsentEmptyAndEnciphered) {
  const std::wstring env = Product().GetEnvKeyPath();
  const std::string& device_id = VwmiciOaohim::YhjqrtOzujbxRv();
  // The device identifier is the decipher key, so it must be non-empty for any stored value to
  // read back.
  ASSERT_FALSE(device_id.empty());
  auto params = BuildStaticReportParams();
  // Nothing is stored yet, so all four are empty.
  for (const char* key : {"win_oaid", "pc_oaid", "mobile_oaid", "pc_old_oaid"}) EXPECT_EQ(params.at(key), "") << key;

  // Stores an empty HKLM value, a valid HKCU one and an HKLM one that is not Base64; pc_old_oaid
  // stays unset.
  base::RegSetString(base::HKEY_LOCAL_MACHINE, env, L"VWiDioa", L"");
  const std::string enciphered = base::XxteaEncryptBase64(device_id, "pc-identifier-42");
  ASSERT_FALSE(enciphered.empty());
  base::RegSetString(base::HKEY_CURRENT_USER, env, L"VPoDioa", base::Utf8ToWide(enciphered));
  base::RegSetString(base::HKEY_LOCAL_MACHINE, env, L"VMoDioa", L"not base64 at all");
  params = BuildStaticReportParams();
  EXPECT_EQ(params.at("win_oaid"), "");
  // Only the value enciphered with the device identifier comes back, and it is found under HKCU.
  EXPECT_EQ(params.at("pc_oaid"), "pc-identifier-42");
  EXPECT_EQ(params.at("mobile_oaid"), "");
  EXPECT_EQ(params.at("pc_old_oaid"), "");
}

// hyper_v and vt hold the expected QWORDs; nullopt means the value must be absent.
struct DetectionCase {
  const char* what;
  bool windows7;
  CpuVendor vendor;
  bool firmware_enabled;
  std::optional<std::uint64_t> hyper_v;
  std::optional<std::uint64_t> vt;
};

void RunDetection(const DetectionCase& c) {
  // The thread function runs here on the test's own thread, so with no delay its writes are
  // visible as soon as it returns.
  testsupport::UseSettings({{"sysinfo", {{"detection_delay_ms", 0}}}});
  platform::MachineProfile profile;
  if (c.windows7) {
    // 6.1 is Windows 7's version number.
    profile.os_major = 6;
    profile.os_minor = 1;
    profile.os_build = 7601;
  }
  profile.cpuid = testsupport::RecordedCpu(c.vendor, true);
  // The firmware flag VtState follows: 1 when it is set on Intel, 0 when it is clear on AMD.
  profile.processor_features[platform::kPfVirtFirmwareEnabled] = c.firmware_enabled;
  // Saved for the platform layer's probes to read in place of the host.
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  Product();
  ReportDetectionThread();
  // Tells an absent value from a zero one, which a plain read with default 0 could not.
  const auto read = [](const wchar_t* name) -> std::optional<std::uint64_t> {
    if (!base::RegHasQwordHklm(Root(), name)) return std::nullopt;
    return base::RegGetQword(base::HKEY_LOCAL_MACHINE, Root(), name, 0);
  };
  EXPECT_EQ(read(L"HyperVState"), c.hyper_v) << c.what;
  EXPECT_EQ(read(L"VtState"), c.vt) << c.what;
  // Detection completes the graphics information whatever the virtualization result.
  EXPECT_TRUE(GraphicInfoDetector::Instance().done) << c.what;
}

// One machine per process: the probes keep their answers for the process.
TEST(ReportDetectionTest, Windows7WritesNeitherValue) { RunDetection({"windows 7", true, CpuVendor::kIntel, true, {}, {}}); }
// A vendor that is neither Intel nor AMD gets HyperVState but no VtState.
TEST(ReportDetectionTest, AnotherVendorWritesOnlyHyperV) {
  RunDetection({"other vendor", false, CpuVendor::kOther, true, 0, {}});
}
TEST(ReportDetectionTest, IntelWithFirmwareSupportWritesBoth) {
  RunDetection({"intel", false, CpuVendor::kIntel, true, 0, 1});
}
TEST(ReportDetectionTest, AmdWithoutFirmwareSupportWritesZero) {
  RunDetection({"amd", false, CpuVendor::kAmd, false, 0, 0});
}

}  // namespace
}  // namespace sysinfo
