/*
 * Checks the machine-description probes against a sandboxed platform layer. Settings point the
 * platform at temporary proc and sys trees and at a PCI id list, the registry and machine profile
 * are written directly, and a wmi.json file supplies query answers. Each test writes the inputs
 * that one probe reads, then compares the probe's text or values, often case by case in tables
 * where rounding, type checks or ordering decide the outcome. Registry keys are deleted before
 * each case so an earlier case's values cannot carry into the next.
 */
#include "sysinfo/machine_description.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "machine/system_probe.h"
#include "platform/display_adapters.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "sysinfo/version_folder.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

using base::HKEY_CURRENT_USER;
using base::HKEY_LOCAL_MACHINE;
using testing::WriteText;

// The key GetOsDisplayName reads for DisplayVersion and ReleaseId.
constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The second case masks down to build 22000 and so reads "11". Version 5.1 and an unavailable
// profile give no version word, which leaves two blanks, Arm64 adds no bit width, and an empty
// DisplayVersion falls back to ReleaseId.
TEST(GetOsDisplayName, VersionWordBitWidthAndRelease) {
  struct Case {
    bool available;
    std::uint32_t major, minor, build;
    std::uint16_t architecture;
    const wchar_t* display_version;  // null: absent
    const wchar_t* release_id;
    const wchar_t* expected;
  } cases[] = {
      {true, 10, 0, 21999, platform::kArchitectureAmd64, L"21H2", nullptr, L"Microsoft Windows 10 64位 21H2"},
      {true, 10, 0, 0xF0000000u | 22000, platform::kArchitectureAmd64, L"23H2", L"2009", L"Microsoft Windows 11 64位 23H2"},
      {true, 6, 3, 9600, platform::kArchitectureX86, nullptr, nullptr, L"Microsoft Windows 8.1 32位 "},
      {true, 6, 1, 7601, platform::kArchitectureX86, L"", L"1903", L"Microsoft Windows 7 32位 1903"},
      {true, 6, 2, 9200, platform::kArchitectureAmd64, nullptr, nullptr, L"Microsoft Windows 8 64位 "},
      {true, 10, 0, 22631, platform::kArchitectureArm64, L"23H2", nullptr, L"Microsoft Windows 11 23H2"},
      {true, 5, 1, 2600, platform::kArchitectureX86, nullptr, nullptr, L"Microsoft Windows  32位 "},
      {false, 10, 0, 19045, platform::kArchitectureAmd64, nullptr, nullptr, L"Microsoft Windows  64位 "},
  };
  for (const auto& c : cases) {
    platform::MachineProfile profile;
    profile.nt_version_available = c.available;
    profile.os_major = c.major;
    profile.os_minor = c.minor;
    profile.os_build = c.build;
    profile.processor_architecture = c.architecture;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
    // Clearing the whole key makes a null field mean the value is absent, not left over from the
    // previous case.
    base::RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kCurrentVersion);
    if (c.display_version) base::RegSetString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"DisplayVersion", std::wstring_view(c.display_version));
    if (c.release_id) base::RegSetString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ReleaseId", std::wstring_view(c.release_id));
    EXPECT_EQ(GetOsDisplayName(), c.expected);
  }
}

TEST(GetMemoryText, AvailableRoundedDownTotalRoundedUp) {
  const auto proc = testsupport::MakeTempDir("proc");
  // Points the platform's memory status at a meminfo file in this temporary proc folder.
  testsupport::UseSettings({{"platform", {{"proc_root", proc.string()}}}});
  // kB per GiB, the unit of the meminfo figures: 16777216 kB is exactly 16 GiB.
  constexpr std::uint64_t kGiBInKb = 1024 * 1024;
  // Without MemAvailable the available figure is 0 even when MemFree is present. A zero total,
  // unparsable text or a missing file all give empty text.
  struct Case {
    const char* meminfo;  // null: no meminfo
    const wchar_t* expected;
  } cases[] = {
      {"MemTotal: 16777216 kB\nMemFree: 100 kB\nMemAvailable: 7969178 kB\n", L"7GB（可用）/ 16GB（总内存）"},
      {"MemTotal: 15938355 kB\nMemAvailable: 1048576 kB\n", L"1GB（可用）/ 16GB（总内存）"},
      {"MemTotal: 8388608 kB\nMemFree: 524288 kB\n", L"0GB（可用）/ 8GB（总内存）"},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", L""},
      {"garbage\n", L""},
      {nullptr, L""},
  };
  static_assert(kGiBInKb == 1048576);
  for (const auto& c : cases) {
    // The file is removed first so that the null case really has no meminfo file.
    std::filesystem::remove(proc / "meminfo");
    if (c.meminfo) WriteText(proc / "meminfo", c.meminfo);
    EXPECT_EQ(GetMemoryText(), c.expected) << (c.meminfo ? c.meminfo : "(none)");
  }
}

// Only an eight-byte REG_QWORD counts: a REG_DWORD of 3 and a string "3" give empty. The value 4
// is outside the known modes, and 0x100000001 keeps its low 32 bits, which give 1.
TEST(GetPerformanceModeText, OnlyA64BitNumberCounts) {
  constexpr wchar_t kKey[] = L"SOFTWARE\\Corvane\\Kestrun\\Settings\\Common";
  struct Case {
    platform::DWORD type;  // REG_NONE: no value
    std::uint64_t number;
    const wchar_t* expected;
  } cases[] = {
      {platform::REG_NONE, 0, L""},       {platform::REG_DWORD, 3, L""},     {platform::REG_QWORD, 0, L"高"},
      {platform::REG_QWORD, 1, L"中"},   {platform::REG_QWORD, 2, L"低"},  {platform::REG_QWORD, 3, L"自定义"},
      {platform::REG_QWORD, 4, L""},      {platform::REG_QWORD, 0x100000001ull, L"中"},
      {platform::REG_SZ, 0, L""},
  };
  EXPECT_EQ(GetPerformanceModeText(), L"");  // no key
  for (const auto& c : cases) {
    // The key is recreated for each case so the value exists only when the case writes one.
    base::RegDeleteKeyTree(HKEY_CURRENT_USER, kKey);
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, platform::KEY_WRITE, &key, nullptr), 0);
    const auto* bytes = reinterpret_cast<const platform::BYTE*>(&c.number);
    // The QWORD case writes all eight bytes of the number and the DWORD case only its first four.
    if (c.type == platform::REG_QWORD) platform::RegSetValueExW(key, L"PerformanceMode", c.type, bytes, 8);
    if (c.type == platform::REG_DWORD) platform::RegSetValueExW(key, L"PerformanceMode", c.type, bytes, 4);
    if (c.type == platform::REG_SZ) {
      // The string is written as UTF-16LE bytes, the registry's wide form.
      const std::string text = platform::WideToUtf16LeBytes(L"3");
      platform::RegSetValueExW(key, L"PerformanceMode", c.type, reinterpret_cast<const platform::BYTE*>(text.data()),
                               static_cast<platform::DWORD>(text.size()));
    }
    platform::RegCloseKey(key);
    EXPECT_EQ(GetPerformanceModeText(), c.expected) << c.type << " " << c.number;
  }
}

// A device tree with two display adapters and a bridge, and an id list that names them.
class DisplayAdapterTest : public ::testing::Test {
 protected:
  // The id list has vendor lines, tab-indented device lines, a doubly indented subsystem line and
  // a class line, which is the pci.ids layout that the name lookup reads.
  void SetUp() override {
    sys_ = testsupport::MakeTempDir("sys");
    const auto ids = testsupport::MakeTempDir("ids") / "pci.ids";
    WriteText(ids,
              "# comment\n"
              "10de  NVIDIA Corporation\n"
              "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
              "\t\t1462 397d  RTX 3060 Ventus\n"
              "8086  Intel Corporation\n"
              "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
              "C 03  Display controller\n");
    testsupport::UseSettings({{"platform", {{"sys_root", sys_.string()}, {"pci_ids", ids.string()}}}});
  }

  // Writes one PCI device folder under the sys tree, each id file ending in a newline.
  void AddDevice(const std::string& address, const char* device_class, const char* vendor, const char* device,
                 const char* sub_vendor, const char* sub_device, const char* revision) {
    const auto folder = sys_ / "bus/pci/devices" / address;
    WriteText(folder / "class", std::string(device_class) + "\n");
    WriteText(folder / "vendor", std::string(vendor) + "\n");
    WriteText(folder / "device", std::string(device) + "\n");
    WriteText(folder / "subsystem_vendor", std::string(sub_vendor) + "\n");
    WriteText(folder / "subsystem_device", std::string(sub_device) + "\n");
    WriteText(folder / "revision", std::string(revision) + "\n");
  }

  // Driver values live under the display class GUID and a four-digit index; the adapters pick them
  // up in enumeration order, with 0000 for the first.
  static void SetDriver(const wchar_t* index, const wchar_t* date, const wchar_t* version) {
    const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\Class\\") +
                             platform::kDisplayClassGuid + L"\\" + index;
    base::RegSetString(HKEY_LOCAL_MACHINE, key, L"DriverDate", std::wstring_view(date));
    base::RegSetString(HKEY_LOCAL_MACHINE, key, L"DriverVersion", std::wstring_view(version));
  }

  std::filesystem::path sys_;
};

TEST_F(DisplayAdapterTest, TwoAdaptersGiveTwoLinesInBusOrder) {
  // The device at 00:1f.0 has class 0x060100, not a display class, so only two adapters are
  // listed. They are ordered by bus address, 00:02.0 before 01:00.0.
  AddDevice("0000:01:00.0", "0x030000", "0x10de", "0x2504", "0x1462", "0x397d", "0xa1");
  AddDevice("0000:00:1f.0", "0x060100", "0x8086", "0xa305", "0x1462", "0x7c02", "0x10");
  AddDevice("0000:00:02.0", "0x038000", "0x8086", "0x3e92", "0x1462", "0x7c02", "0x02");
  SetDriver(L"0000", L"10-5-2023", L"31.0.101.4887");
  SetDriver(L"0001", L"3-1-2024", L"31.0.15.5176");

  const auto adapters = EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor, kGpuVendorIntel);
  EXPECT_EQ(adapters[0].description, L"CoffeeLake-S GT2 [UHD Graphics 630]");
  EXPECT_EQ(adapters[0].driver_version, L"31.0.101.4887");
  EXPECT_EQ(adapters[0].vendor_id, L"8086");
  // The device id keeps the upper-case form of the generated hardware id, although the sys file
  // holds lower case.
  EXPECT_EQ(adapters[0].device_id, L"3E92");
  EXPECT_EQ(adapters[1].vendor, kGpuVendorNvidia);
  EXPECT_EQ(adapters[1].driver_date, L"3-1-2024");
  EXPECT_EQ(adapters[1].reserved, L"");
  EXPECT_EQ(GetGpuDescriptions(),
            L"CoffeeLake-S GT2 [UHD Graphics 630](10-5-2023)\nGA106 [GeForce RTX 3060 Lite Hash Rate](3-1-2024)");

  // The same devices seen through the display-device calls. Index 1 is the second adapter, and its
  // hardware id is built from VEN, DEV, SUBSYS (subsystem device, then subsystem vendor) and REV,
  // all upper case.
  platform::DisplayDeviceW wide;
  ASSERT_TRUE(platform::EnumDisplayDevicesW(1, wide));
  EXPECT_EQ(wide.device_name, L"\\\\.\\DISPLAY2");
  EXPECT_EQ(wide.device_id, L"PCI\\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1");
  platform::DisplayDeviceA narrow;
  ASSERT_TRUE(platform::EnumDisplayDevicesA(0, narrow));
  EXPECT_EQ(narrow.device_string, "CoffeeLake-S GT2 [UHD Graphics 630]");
  // Index 2 is past the two adapters, so the call fails.
  EXPECT_FALSE(platform::EnumDisplayDevicesW(2, wide));
}

TEST_F(DisplayAdapterTest, UnnamedAndUnreadableDevices) {
  // A known vendor with an unknown device, an unknown vendor, and a device whose revision file is
  // removed below.
  AddDevice("0000:00:02.0", "0x030000", "0x8086", "0x9999", "0x0000", "0x0000", "0x00");
  AddDevice("0000:03:00.0", "0x030000", "0x1234", "0x1111", "0x0000", "0x0000", "0x00");
  AddDevice("0000:04:00.0", "0x030000", "0x1002", "0x73bf", "0x0000", "0x0000", "0x00");
  std::filesystem::remove(sys_ / "bus/pci/devices/0000:04:00.0/revision");
  const auto adapters = EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].description, L"Intel Corporation");  // the vendor's name for an unknown device
  // An unknown vendor gives no name at all, but its ids still come from the hardware id.
  EXPECT_EQ(adapters[1].description, L"");
  EXPECT_EQ(adapters[1].vendor, kGpuVendorOther);
  EXPECT_EQ(adapters[1].vendor_id, L"1234");
  EXPECT_EQ(adapters[2].vendor, kGpuVendorOther);  // no hardware id without every id file
  EXPECT_EQ(adapters[2].vendor_id, L"");
  // No driver keys were written, so every line ends in empty parentheses.
  EXPECT_EQ(GetGpuDescriptions(), L"Intel Corporation()\n()\n()");

  // With the whole bus folder gone there is no device list, and both calls give nothing.
  std::filesystem::remove_all(sys_ / "bus");
  EXPECT_TRUE(EnumDisplayAdapters().empty());
  EXPECT_EQ(GetGpuDescriptions(), L"");
}

TEST(PciDeviceName, NamesFromTheSystemIdList) {
  // A known vendor with an unknown device falls back to the vendor's name, and an unknown vendor
  // gives empty.
  EXPECT_EQ(platform::PciDeviceName(0x8086, 0x3e92), "CoffeeLake-S GT2 [UHD Graphics 630]");
  EXPECT_EQ(platform::PciDeviceName(0x10de, 0xfffe), "NVIDIA Corporation");
  EXPECT_EQ(platform::PciDeviceName(0x0002, 0x0001), "");  // no such vendor
}

TEST(GpuVendorFromId, FirstVendorInOrderWins) {
  struct Case {
    const wchar_t* id;
    std::int32_t vendor;
    const wchar_t* vendor_id;
    const wchar_t* device_id;
  } cases[] = {
      {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1", kGpuVendorNvidia, L"10DE", L"2504"},
      {L"PCI\\VEN_1002&DEV_73bf", kGpuVendorAmd, L"1002", L"73bf"},
      {L"PCI\\VEN_8086&DEV_3E92", kGpuVendorIntel, L"8086", L"3E92"},
      {L"PCI\\VEN_5143&DEV_0636", kGpuVendorQualcomm, L"5143", L"0636"},
      {L"ACPI\\VEN_QCOM&DEV_043A", kGpuVendorQualcomm, L"", L"043A"},
      {L"PCI\\VEN_8086&DEV_0001 VEN_10DE", kGpuVendorNvidia, L"8086", L"0001"},
      {L"PCI\\ven_10de&dev_2504", kGpuVendorOther, L"", L""},
      {L"PCI\\VEN_12&DEV_XYZW", kGpuVendorOther, L"", L""},
      {L"", kGpuVendorOther, L"", L""},
  };
  // Vendor matching follows table order, so the id that names two vendors gets the one listed
  // first in the table, while the id extractors take the first match in the text. Lower-case
  // tokens and ids without four hex digits give the other kind and empty ids; "VEN_QCOM" gives a
  // vendor kind but no vendor id.
  for (const auto& c : cases) {
    EXPECT_EQ(GpuVendorFromId(c.id), c.vendor) << platform::NarrowUtf8(c.id);
    EXPECT_EQ(ExtractPciVendorId(c.id), c.vendor_id) << platform::NarrowUtf8(c.id);
    EXPECT_EQ(ExtractPciDeviceId(c.id), c.device_id) << platform::NarrowUtf8(c.id);
  }
}

TEST(WmiQueryProperty, StringPropertyOfTheFirstObject) {
  const auto sys = testsupport::MakeTempDir("sys");
  // Without a wmi.json the board product comes from the sys tree's board_name and the processor
  // name from the CPU brand string.
  WriteText(sys / "class/dmi/id/board_name", "B450M MORTAR MAX (MS-7B89)\n");
  testsupport::UseSettings({{"platform", {{"sys_root", sys.string()}}}});
  // Without answers the host's processor and board.
  std::string brand = machine::GetCpuBrand();
  // The brand is trimmed of blanks on both sides to match the WMI Name.
  brand.erase(0, brand.find_first_not_of(' '));
  brand.erase(brand.find_last_not_of(' ') + 1);
  EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name"), platform::WidenUtf8(brand));
  // Class and property names match regardless of case.
  EXPECT_EQ(WmiQueryProperty(L"select * from win32_baseboard", L"product"), L"B450M MORTAR MAX (MS-7B89)");

  // The answers hold two processor objects, the first with a numeric property, and an empty board
  // list.
  const nlohmann::json answers = {{"root\\cimv2",
                                   {{"Win32_Processor", {{{"Name", "Test CPU @ 3.0GHz"}, {"NumberOfCores", 8}}, {{"Name", "second"}}}},
                                    {"Win32_BaseBoard", nlohmann::json::array()}}}};
  WriteText(testsupport::SandboxRoot() / "wmi.json", answers.dump());
  EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name"), L"Test CPU @ 3.0GHz");
  EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"NumberOfCores"), std::nullopt);  // not a string
  EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Missing"), std::nullopt);
  EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_BaseBoard", L"Product"), std::nullopt);  // no object
  // A query with a WHERE clause finds no answer here.
  EXPECT_EQ(WmiQueryProperty(L"SELECT Name FROM Win32_Processor WHERE x", L"Name"), std::nullopt);

  // Each named step is made to fail in turn, and either one gives no value.
  for (const char* step : {"connect", "query"}) {
    WriteText(testsupport::SandboxRoot() / "wmi.json",
              nlohmann::json{{"failing", {step}}, {"root\\cimv2", answers["root\\cimv2"]}}.dump());
    EXPECT_EQ(WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name"), std::nullopt) << step;
  }
}

TEST(WmiQueryProperty, NothingOnAThreadOfTheMultithreadedApartment) {
  WriteText(testsupport::SandboxRoot() / "wmi.json",
            nlohmann::json{{"ROOT\\CIMV2", {{"Win32_Processor", {{{"Name", "Test CPU"}}}}}}}.dump());
  std::optional<std::wstring> in_mta = L"unset", after = L"unset";
  bool still_mta = false;
  // The thread enters the multithreaded apartment first, so the probe's single-threaded request
  // fails.
  std::thread([&] {
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED), platform::S_OK);
    in_mta = WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name");
    // A second multithreaded initialization that returns S_FALSE shows that the probe left the
    // thread's apartment as it was.
    still_mta = platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED) == platform::S_FALSE;
    // The two uninitializations balance the test's two successful initializations, which leaves
    // COM uninitialized so the next query can set up its own apartment.
    platform::CoUninitialize();
    platform::CoUninitialize();
    after = WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name");
  }).join();
  EXPECT_EQ(in_mta, std::nullopt);
  EXPECT_TRUE(still_mta);
  EXPECT_EQ(after, L"Test CPU");
  EXPECT_FALSE(platform::IsComInitialized());  // the scope balanced its own initialization
}

TEST(GetEnvDetectDesc, LabelledLinesInOrder) {
  auto& inst = app::MultiInst::Instance();
  inst.Init(L"Kestrun");
  ASSERT_TRUE(inst.SetRegistryVersion(L"5.0.1.1042"));
  for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {  // as an install writes it
    base::RegSetString(hive, inst.registry_root(), L"Version", std::wstring_view(L"5.0.1.1042"));
  }
  // The OpenGL version is read from the graphic-info key under the environment path.
  base::RegSetString(HKEY_LOCAL_MACHINE, inst.GetEnvKeyPath() + L"\\GraphicInfo\\KestrunAssistant.exe",
                     L"OpenglVersion", std::wstring_view(L"4.6.0 NVIDIA 546.33"));
  // Mode 1, stored as a QWORD, gives the second of the four mode texts, which desc[8] checks.
  base::RegSetQword(HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun\\Settings\\Common", L"PerformanceMode", 1);

  const auto desc = GetEnvDetectDesc();
  std::vector<std::wstring> keys;
  for (const auto& [key, value] : desc) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"操作系统", L"CPU型号", L"主板", L"内存", L"显卡型号", L"OpenGL版本",
                                             L"Lumora版本", L"Lumora路径", L"性能配置"}));
  // Only the prefix is fixed; the rest depends on the machine profile.
  EXPECT_TRUE(desc[0].second.starts_with(L"Microsoft Windows "));
  EXPECT_EQ(desc[5].second, L"4.6.0 NVIDIA 546.33");
  EXPECT_EQ(desc[6].second, L"5.0.1.1042");
  // The path equals the folder asked for without creation, and the directory exists after the
  // description was built.
  EXPECT_EQ(desc[7].second, inst.GetVersionFolder(1, false));
  EXPECT_TRUE(platform::IsDirectory(desc[7].second));  // asked for with creation
  EXPECT_EQ(desc[8].second, L"中");
}

// A name passes only as exactly four dot-separated decimal numbers. Fewer or more parts, a
// non-digit, a leading blank, an empty part, path separators or a trailing newline all fail.
TEST(IsVersionFolderName, FourNumbersOnly) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"5.0.1.1042", true}, {"0.0.0.0", true},   {"10.20.30.40", true}, {"5.0.1", false},
      {"5.0.1.1042.7", false}, {"5.0.1.x", false}, {"..\\x", false},    {"5.0.1.1042\\..", false},
      {" 5.0.1.1042", false}, {"", false},        {"5..1.1042", false},  {"5.0.1.1042\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersionFolderName(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace sysinfo
