// The client environment record: the fixed part built once, the per-call part following the
// registry and the running processes, and the virtualization state with the driver query over
// recorded processors and the service manager's device table.
#include "sysinfo/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "platform/json_store.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/privileges.h"
#include "platform/services.h"
#include "recorded_cpu.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CpuVendor;

app::MultiInst& Product() {
  app::MultiInst::Instance().Init(L"Kestrun");
  return app::MultiInst::Instance();
}

// Writes the machine profile that the platform layer reads back. Only the Windows 7 branch sets an
// OS version (6.1, build 7601), so otherwise the profile's defaults stand. The CPUID data is a
// recorded processor for the vendor with or without virtualization support, and the
// firmware-enabled feature flag is set separately.
void UseMachine(bool windows7, CpuVendor vendor, bool virtualization, bool firmware_enabled = false) {
  platform::MachineProfile profile;
  if (windows7) {
    profile.os_major = 6;
    profile.os_minor = 1;
    profile.os_build = 7601;
  }
  profile.cpuid = testsupport::RecordedCpu(vendor, virtualization);
  profile.processor_features[platform::kPfVirtFirmwareEnabled] = firmware_enabled;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
}

// Fields set once per process.
json BaseFields(const net::EnvInfo& info) {
  // Converts the whole record through its JSON mapping and copies out only the listed keys. at()
  // throws on an absent key, so a renamed or dropped fixed field fails the test instead of being
  // skipped.
  const json all = info;
  json base;
  for (const char* key : {"cpu_core_number", "physical_memory", "architecture", "architecture_machine", "cpu_vendor",
                          "cpu_model", "system_version", "locale", "max_disk_size", "graphics_vendor", "graphics_model",
                          "guid", "is_support_hyperv"}) {
    base[key] = all.at(key);
  }
  return base;
}

// Two concurrent first calls must agree on every fixed field. Architecture is taken from the
// process's own machine (AMD64 becomes "x64"), while architecture_machine follows the native
// machine reported for the emulated process.
TEST(EnvInfo, BaseFieldsAreBuiltOnceAndSharedByConcurrentFirstCalls) {
  platform::MachineProfile profile;
  profile.processor_architecture = platform::kArchitectureAmd64;
  profile.wow64_native_machine = platform::kMachineArm64;  // an x64 process emulated on ARM64
  // 8 << 20 KiB is 8,388,608 KiB, which the record reports as whole gibibytes: 8.
  profile.installed_memory_kib = 8ull << 20;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  Product();
  net::EnvInfo first, second;
  // Either thread may be the one that builds the fixed part; the other must receive the same
  // values rather than a second or partial build.
  std::thread a([&] { first = GetEnvInfo(); });
  std::thread b([&] { second = GetEnvInfo(); });
  a.join();
  b.join();
  EXPECT_EQ(BaseFields(first), BaseFields(second));
  EXPECT_EQ(first.architecture_machine, "ARM64");
  EXPECT_EQ(first.architecture, "x64");
  EXPECT_EQ(first.physical_memory, 8);
  EXPECT_EQ(first.cpu_core_number, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
  // The record's guid must equal the value of VwmiciOaohim::YhjqrtOzujbxRv as called here.
  EXPECT_EQ(first.guid, VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_EQ(first.oem_type, 0);
  EXPECT_EQ(first.login_openid, "");
  EXPECT_EQ(first.login_type, "");
  EXPECT_EQ(first.is_support_hyperv, 1);
  EXPECT_EQ(first.zorbe, "");  // no identifier library beside this program
  // The serialized record has exactly 30 keys, so adding or removing a field means updating this
  // count.
  EXPECT_EQ(json(first).size(), 30u);

  // A machine fact changed later reaches only a new process.
  profile.installed_memory_kib = 16ull << 20;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  // 16 << 20 KiB would report 16, but the first call already built the fixed part, so
  // physical_memory stays 8.
  EXPECT_EQ(GetEnvInfo().physical_memory, 8);
}

TEST(EnvInfo, PerCallFieldsFollowTheRegistry) {
  // Under the C locale the region has no country part and the record falls back to DEFAULT_VALUE.
  setenv("LC_ALL", "C", 1);
  app::MultiInst& inst = Product();
  const net::EnvInfo before = GetEnvInfo();
  EXPECT_EQ(before.client_type, -1);
  EXPECT_EQ(before.main_version, "1.0.0.0");
  EXPECT_EQ(before.media_channel, "2000");
  EXPECT_EQ(before.region, "DEFAULT_VALUE");
  EXPECT_EQ(before.lmr_open_time, 0u);

  const std::wstring& root = inst.registry_root();
  ASSERT_TRUE(app::SetClientType(4));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"Version", L"5.2.0.9"));
  // The channel is stored as a 64-bit value and reported in decimal: 0xFFFFFFF0 becomes
  // "4294967280".
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"ChannelId", 0xFFFFFFF0u));
  ASSERT_TRUE(inst.SetRegistryVersion(L"5.1.0.7"));
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(3), L"Version", L"3.0.0.1"));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, inst.GetPath(1), L"AppStoreLaunchTime", 1700000000));
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, inst.GetStoreSettingsKeyPath(), L"PreDownloadSwitch", 0));
  // The locale change lands between the two calls. The per-call region follows it (pt_BR gives
  // "BR"), while the locale field keeps what the first call built.
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  const net::EnvInfo after = GetEnvInfo();
  EXPECT_EQ(after.client_type, 4);
  EXPECT_EQ(after.main_version, "5.2.0.9");
  EXPECT_EQ(after.media_channel, "4294967280");
  EXPECT_EQ(after.kestrun_version, "5.1.0.7");
  EXPECT_EQ(after.image_version, "3.0.0.1");
  EXPECT_EQ(after.lmr_open_time, 1700000000u);
  EXPECT_EQ(after.is_auto_pre_download, 0);
  EXPECT_EQ(after.region, "BR");
  EXPECT_EQ(after.locale, before.locale);  // fixed for the process
}

// Without a stored version the product's version comes from the running program's version record,
// and the record leaves it unstored (the record is built during a failed install's clean-up too).
TEST(EnvInfo, VersionsAreReadWithoutBeingWrittenBack) {
  app::MultiInst& inst = Product();
  const std::wstring product = inst.GetPath(1);
  // Precondition: no version value under the product key for the current user; "-" is the default
  // returned when the value is missing.
  ASSERT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, product, L"Version", L"-"), L"-");
  const net::EnvInfo info = GetEnvInfo();
  // The reported version must match GetInstalledVersion(1, false). Both hives are checked
  // afterwards so that neither gains a Version value from building the record.
  EXPECT_EQ(info.kestrun_version, base::WideToUtf8(inst.GetInstalledVersion(1, false)));
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, product, L"Version", L"-"), L"-");
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, product, L"Version", L"-"), L"-");
}

TEST(EnvInfo, StoreRunningAndInstallFolderTime) {
  app::MultiInst& inst = Product();
  // The install path is recorded, but its folder does not exist yet, so the install time must read
  // 0.
  ASSERT_TRUE(inst.SetInstallPath(L"C:\\Program Files\\Kestrun"));
  const net::EnvInfo none = GetEnvInfo();
  EXPECT_EQ(none.is_open_market, 0);
  EXPECT_EQ(none.lmr_install_time, 0u);  // no install folder

  const auto folder = testsupport::MakeTempDir("store");
  fs::copy_file(KESTRUN_SYSINFO_PROBE, folder / "KestrunStore.exe");
  // The probe program, copied under the store's executable name, keeps running until its input is
  // closed. For that span a process with this name is visible to the record.
  auto store = testing::Start(L"\"" + platform::WindowsPathOf(folder / "KestrunStore.exe") + L"\" zorbe wait");
  const auto installed = platform::HostPath(L"C:\\Program Files\\Kestrun");
  fs::create_directories(installed);
  struct statx st {};
  // The expected install time is the folder's birth time. The assertion on stx_mask makes sure the
  // host filesystem actually supplied one before it is compared.
  ASSERT_EQ(statx(AT_FDCWD, installed.c_str(), 0, STATX_BTIME, &st), 0);
  ASSERT_TRUE(st.stx_mask & STATX_BTIME);
  const net::EnvInfo running = GetEnvInfo();
  EXPECT_EQ(running.is_open_market, 1);
  EXPECT_EQ(running.lmr_install_time, static_cast<std::uint64_t>(st.stx_btime.tv_sec));
  store.CloseInput();
  EXPECT_TRUE(store.Wait(15000));
  // Once the store process has exited, the next call reports it as not running, because this field
  // is read on each call.
  EXPECT_EQ(GetEnvInfo().is_open_market, 0);
}

class VtStateTest : public ::testing::Test {
 protected:
  // The same request value goes into the settings and into each driver fixture. The device request
  // the query sends can then be compared exactly in the services record.
  static constexpr std::uint32_t kRequest = 0x5A17C0DEu;

  void SetUp() override {
    testsupport::UseSettings({{"sysinfo", {{"vt_driver_request", kRequest}}}});
    Product();
  }

  // The driver in the product's version folder, its device answering `answer`.
  static void PlaceDriver(std::uint32_t answer) {
    // The driver file sits in the product's version folder with a JSON sidecar. The sidecar gives
    // the device name, control code, expected request and the answer the fixture device returns.
    const auto folder = platform::HostPath(Product().GetVersionFolder(1, true));
    std::ofstream(folder / "cpuinfo_signed.sys") << "driver";
    std::ofstream(folder / "cpuinfo_signed.sys.fixture.json")
        << json{{"device", "\\\\.\\InfoDriver"}, {"control_code", 0x222000}, {"request", kRequest}, {"answer", answer}};
  }

  static json Services() { return platform::JsonStore("services.json").Read(); }
  // The service manager writes services.json only when it is used, so the file's absence shows
  // that no service or device was touched.
  static bool ServicesTouched() { return fs::exists(testsupport::SandboxRoot() / "services.json"); }
  static bool VtStateWritten() { return base::RegHasQwordHklm(Product().GetPath(0), L"VtState"); }
  static std::int64_t VtState() {
    // 99 is returned when VtState is missing; Reset also stores 99. A value other than 99
    // therefore shows that the query wrote a result.
    return static_cast<std::int64_t>(base::RegGetQword(base::HKEY_LOCAL_MACHINE, Product().GetPath(0), L"VtState", 99));
  }
  static void Reset() {
    // Removing services.json clears every service and device request from earlier cases, so each
    // case's counts start from zero.
    fs::remove(testsupport::SandboxRoot() / "services.json");
    base::RegSetQword(base::HKEY_LOCAL_MACHINE, Product().GetPath(0), L"VtState", 99);
  }
};

TEST_F(VtStateTest, Windows10IntelWithVirtualizationOffInFirmwareIsZeroWithoutTheDriver) {
  UseMachine(false, CpuVendor::kIntel, true, /*firmware_enabled=*/false);
  // The driver would answer with the value that maps to 1. A result of 0, with services.json never
  // created, proves that the firmware flag decided the state without asking the driver.
  PlaceDriver(0x2000);
  EXPECT_EQ(GetEnvInfo().vt_state, 0);
  EXPECT_EQ(GetEnvInfo().hyperv_state, 0);
  EXPECT_FALSE(ServicesTouched());
  EXPECT_FALSE(VtStateWritten());
}

TEST_F(VtStateTest, Windows10WithAnotherVendorIsUnknown) {
  // A vendor other than Intel or AMD gives -1 here, even with the firmware flag set, and again
  // without any service call.
  UseMachine(false, CpuVendor::kOther, false, true);
  EXPECT_EQ(GetEnvInfo().vt_state, -1);
  EXPECT_FALSE(ServicesTouched());
}

TEST_F(VtStateTest, Windows7AmdWithSvmAsksTheDriverOnceAndRecordsTheAnswer) {
  UseMachine(true, CpuVendor::kAmd, true);
  PlaceDriver(0x2000);
  std::vector<std::int32_t> states(4);
  std::vector<std::thread> threads;
  // Four calls race on the first query. All must see 1, while device_requests below holds a single
  // entry, so the driver was asked only once.
  for (auto& state : states) threads.emplace_back([&state] { state = GetEnvInfo().vt_state; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(states, std::vector<std::int32_t>(4, 1));
  EXPECT_EQ(GetEnvInfo().vt_state, 1);
  const json services = Services();
  // The GET_VT service must be gone after the query, the device request must have been recorded
  // exactly once, and the debug privilege must no longer be enabled.
  EXPECT_FALSE(services["services"].contains("GET_VT"));
  EXPECT_EQ(services["device_requests"],
            json::array({{{"device", "\\\\.\\InfoDriver"}, {"control_code", 0x222000}, {"request", kRequest}}}));
  EXPECT_EQ(VtState(), 1);
  EXPECT_EQ(platform::IsTokenPrivilegeEnabledForTesting(L"SeDebugPrivilege"), false);
}

TEST_F(VtStateTest, Windows7WithoutSvmIsZeroWithoutAQuery) {
  // On Windows 7 the recorded CPU's lack of SVM support alone gives 0; the placed driver is never
  // loaded.
  UseMachine(true, CpuVendor::kAmd, false);
  PlaceDriver(0x2000);
  EXPECT_EQ(GetEnvInfo().vt_state, 0);
  EXPECT_FALSE(ServicesTouched());
}

TEST_F(VtStateTest, AnswersMapToStatesAndAreRecorded) {
  const struct {
    std::uint32_t answer;
    std::int32_t state;
  } cases[] = {{0x2000, 1}, {0x1000, 0}, {0x1234, -1}};
  for (const auto& c : cases) {
    Reset();
    PlaceDriver(c.answer);
    VtDriverQuery query;
    EXPECT_EQ(QueryVtByDriver(query), c.state) << c.answer;
    // A second call on the same query object returns the same state without another device
    // request, as the count of 1 below confirms.
    EXPECT_EQ(QueryVtByDriver(query), c.state) << c.answer;
    EXPECT_EQ(VtState(), c.state) << c.answer;
    EXPECT_EQ(Services()["device_requests"].size(), 1u) << c.answer;
    EXPECT_FALSE(Services()["services"].contains("GET_VT")) << c.answer;
  }
}

TEST_F(VtStateTest, AFailedQueryWritesNothingAndIsNotRepeated) {
  for (const char* failing : {"start", "open_device", "create_service"}) {
    Reset();
    PlaceDriver(0x2000);
    platform::JsonStore("services.json").Update([&](json& doc) {
      // The services fixture fails the named step. Only when creating the service fails is no
      // GET_VT service left behind.
      doc["failing"] = {failing};
      return true;
    });
    VtDriverQuery query;
    EXPECT_EQ(QueryVtByDriver(query), -1) << failing;
    const bool left_installed = Services()["services"].contains("GET_VT");
    EXPECT_EQ(left_installed, std::string(failing) != "create_service") << failing;
    // No second attempt: it would remove the service it left behind first.
    platform::JsonStore("services.json").Update([](json& doc) {
      doc.erase("failing");
      return true;
    });
    // The failure is cleared, yet the same query object still answers -1 without trying again. The
    // leftover service stays as it was, and VtState keeps the 99 sentinel.
    EXPECT_EQ(QueryVtByDriver(query), -1) << failing;
    EXPECT_EQ(Services()["services"].contains("GET_VT"), left_installed) << failing;
    EXPECT_EQ(VtState(), 99) << failing;
    EXPECT_EQ(platform::IsTokenPrivilegeEnabledForTesting(L"SeDebugPrivilege"), false) << failing;
  }
}

TEST_F(VtStateTest, ALeftOverServiceIsRemovedFirst) {
  PlaceDriver(0x2000);
  // An earlier run's service still runs, its device answering "disabled".
  const auto old_folder = testsupport::MakeTempDir("old-driver");
  std::ofstream(old_folder / "cpuinfo_signed.sys") << "old";
  // The leftover service's device answers 0x1000, which would map to 0. Getting 1 shows the old
  // service was removed and the version folder's driver loaded in its place.
  std::ofstream(old_folder / "cpuinfo_signed.sys.fixture.json")
      << json{{"device", "\\\\.\\InfoDriver"}, {"control_code", 0x222000}, {"request", kRequest}, {"answer", 0x1000}};
  auto manager = platform::ServiceManager::Open();
  ASSERT_TRUE(manager);
  std::uint32_t error = 0;
  auto old = manager->CreateService("GET_VT", platform::WindowsPathOf(old_folder / "cpuinfo_signed.sys"), error);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Start(), 0u);
  VtDriverQuery query;
  EXPECT_EQ(QueryVtByDriver(query), 1);
  EXPECT_FALSE(Services()["services"].contains("GET_VT"));
}

TEST_F(VtStateTest, AProcessThatIsNotElevatedGetsNoAnswer) {
  // UseSettings takes the whole settings document, so the request value is repeated next to the
  // non-elevated process flag.
  testsupport::UseSettings({{"sysinfo", {{"vt_driver_request", kRequest}}}, {"processes", {{"elevated", false}}}});
  PlaceDriver(0x2000);
  VtDriverQuery query;
  EXPECT_EQ(QueryVtByDriver(query), -1);
  // Without elevation the query returns -1 and stores nothing, unlike the -1 from an unrecognized
  // answer, which is written.
  EXPECT_FALSE(VtStateWritten());
}

}  // namespace
}  // namespace sysinfo
