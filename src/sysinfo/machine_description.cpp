/*
 * Builds the machine description that the diagnosis log shows. GetEnvDetectDesc calls each probe
 * in turn and pairs its answer with a fixed label, so the probes share no state and each reads the
 * system afresh on every call. The operating system name comes from the machine profile and the
 * registry. The processor and board come from WMI queries that open and close their own COM scope,
 * and the adapters from the display device list and their driver keys. Memory comes from the
 * platform's memory status and the performance mode from the user's registry hive, and every probe
 * turns a failure into an empty or absent value rather than an error.
 */
#include "sysinfo/machine_description.h"

#include <regex>

#include <fmt/format.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/display_adapters.h"
#include "platform/machine_profile.h"
#include "platform/memory_status.h"
#include "platform/registry.h"
#include "platform/wmi.h"
#include "sysinfo/graphic_info.h"

namespace sysinfo {
namespace {

// One GiB in bytes; GetMemoryText divides its byte counts by it.
constexpr std::uint64_t kGiB = 1ull << 30;

// The version word from the major and minor numbers, empty when the profile has no NT version or
// the numbers match no entry. Only the low 16 bits of the build count, so a build of 0xF0000000 |
// 22000 still reads as 22000 and gives "11", while 21999 gives "10".
std::wstring VersionWord(const platform::MachineProfile& profile) {
  if (!profile.nt_version_available) return {};
  const std::uint32_t build = profile.os_build & 0xFFFF;
  if (profile.os_major == 10) return build < 22000 ? L"10" : L"11";
  if (profile.os_major == 6) {
    switch (profile.os_minor) {
      case 3: return L"8.1";
      case 2: return L"8";
      case 1: return L"7";
      default: return {};
    }
  }
  return {};
}

// Returns the first capture group of the first match in the text, or empty when nothing matches.
// The pattern is compiled on each call, and a regex_error is swallowed so that a bad expression
// also gives empty.
std::wstring FirstGroup(std::wstring_view text, const wchar_t* expression) {
  try {
    const std::wregex pattern(expression);
    std::wcmatch match;
    if (std::regex_search(text.data(), text.data() + text.size(), match, pattern)) return match[1].str();
  } catch (const std::regex_error&) {
  }
  return {};
}

}  // namespace

// Returns nine label/value pairs in a fixed order; a failing WMI probe contributes an empty string
// through value_or. The version folder is asked for with its second argument true, and the folder
// exists on disk after the call.
EnvDetectDesc GetEnvDetectDesc() {
  const auto& inst = app::MultiInst::Instance();
  return {
      {L"操作系统", GetOsDisplayName()},
      {L"CPU型号", WmiQueryProperty(L"SELECT * FROM Win32_Processor", L"Name").value_or(L"")},
      {L"主板", WmiQueryProperty(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L"")},
      {L"内存", GetMemoryText()},
      {L"显卡型号", GetGpuDescriptions()},
      {L"OpenGL版本", base::Utf8ToWide(GraphicInfoDetector::Instance().opengl_version)},
      {L"Lumora版本", inst.GetVersion()},
      {L"Lumora路径", inst.GetVersionFolder(1, true)},
      {L"性能配置", GetPerformanceModeText()},
  };
}

std::wstring GetOsDisplayName() {
  const auto profile = platform::LoadMachineProfile();
  std::wstring text = L"Microsoft Windows " + VersionWord(profile);
  // Only x64 and x86 add a width; any other architecture, such as Arm64, adds nothing, which gives
  // "Microsoft Windows 11 23H2".
  if (profile.processor_architecture == platform::kArchitectureAmd64) text += L" 64位";
  if (profile.processor_architecture == platform::kArchitectureX86) text += L" 32位";
  constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::wstring release = base::RegGetString(base::HKEY_LOCAL_MACHINE, kCurrentVersion, L"DisplayVersion", L"");
  // An empty DisplayVersion counts as absent, so ReleaseId is read instead. When both are empty
  // the result still ends with the blank, as in "Microsoft Windows 8 64位 ".
  if (release.empty()) release = base::RegGetString(base::HKEY_LOCAL_MACHINE, kCurrentVersion, L"ReleaseId", L"");
  return text + L" " + release;
}

std::optional<std::wstring> WmiQueryProperty(std::wstring_view wql, std::wstring_view property) {
  // The scope asks for the single-threaded apartment. On a thread already in the multithreaded one
  // that call fails and the query gives up; an earlier compatible initialization succeeds and is
  // balanced by the scope's destructor.
  const ComInitScope com(platform::COINIT_APARTMENTTHREADED);
  if (!platform::Succeeded(com.result())) return std::nullopt;
  std::optional<platform::WmiServices> services;
  if (!platform::Succeeded(platform::WmiConnectServer(L"ROOT\\CIMV2", services))) return std::nullopt;
  std::vector<platform::WmiObject> objects;
  // Only the first returned object is read, and an empty result set counts as failure.
  if (!platform::Succeeded(services->ExecQuery(wql, objects)) || objects.empty()) return std::nullopt;
  const auto value = objects.front().Get(property);
  // A missing property or a non-string value, such as a number, gives nothing rather than a
  // converted text.
  if (!value || !value->is_string()) return std::nullopt;
  return base::Utf8ToWide(value->get<std::string>());
}

std::vector<GpuAdapterInfo> EnumDisplayAdapters() {
  std::vector<GpuAdapterInfo> adapters;
  const auto devices = platform::GetDisplayClassDevices();
  // No device list means an empty vector, not an error.
  if (!devices) return adapters;
  for (const auto& device : *devices) {
    GpuAdapterInfo info;
    info.description = device.description;
    // The vendor kind and both ids derive from the hardware id, so a device without one keeps the
    // other vendor kind and empty ids.
    if (!device.hardware_id.empty()) {
      info.vendor = GpuVendorFromId(device.hardware_id);
      info.device_id = ExtractPciDeviceId(device.hardware_id);
      info.vendor_id = ExtractPciVendorId(device.hardware_id);
    }
    if (!device.driver_key.empty()) {
      // The driver key names a subkey under the device class root that holds the date and version
      // strings; each missing value reads as empty.
      const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + device.driver_key;
      info.driver_date = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, L"DriverDate", L"");
      info.driver_version = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, L"DriverVersion", L"");
    }
    adapters.push_back(std::move(info));
  }
  return adapters;
}

std::int32_t GpuVendorFromId(std::wstring_view hardware_id) {
  // The table is scanned in order and the first substring found wins. An id that contains two
  // vendor tokens therefore gets the earlier table entry, not the one that comes earlier in the
  // text. Matching is case-sensitive.
  static constexpr std::pair<std::wstring_view, std::int32_t> kVendors[] = {
      {L"VEN_10DE", kGpuVendorNvidia}, {L"VEN_1002", kGpuVendorAmd},      {L"VEN_8086", kGpuVendorIntel},
      {L"VEN_5143", kGpuVendorQualcomm}, {L"VEN_QCOM", kGpuVendorQualcomm},
  };
  for (const auto& [text, vendor] : kVendors) {
    if (hardware_id.find(text) != std::wstring_view::npos) return vendor;
  }
  return kGpuVendorOther;
}

std::wstring ExtractPciVendorId(std::wstring_view hardware_id) {
  // A match needs upper-case "VEN_" and exactly four hex digits, which keep their case; "VEN_QCOM"
  // gives empty.
  return FirstGroup(hardware_id, L"VEN_([0-9A-Fa-f]{4})");
}

std::wstring ExtractPciDeviceId(std::wstring_view hardware_id) {
  return FirstGroup(hardware_id, L"DEV_([0-9A-Fa-f]{4})");
}

std::wstring GetGpuDescriptions() {
  std::wstring text;
  for (const auto& adapter : EnumDisplayAdapters()) {
    if (!text.empty()) text += L"\n";
    // An adapter without a driver date still prints its empty parentheses, as in "()".
    text += adapter.description + L"(" + adapter.driver_date + L")";
  }
  return text;
}

std::wstring GetMemoryText() {
  platform::MemoryStatus status;
  // A zero total counts as unreadable and gives empty text.
  if (!platform::GlobalMemoryStatusEx(status) || status.total_physical == 0) return {};
  // Available is rounded down and total rounded up. A total of 15938355 kB is about 15.2 GiB and
  // gives 16, and 7969178 kB available is about 7.6 GiB and gives 7.
  return base::Utf8ToWide(fmt::format("{}GB（可用）/ {}GB（总内存）", status.available_physical / kGiB,
                                      (status.total_physical + kGiB - 1) / kGiB));
}

std::wstring GetPerformanceModeText() {
  // The impersonation object has to live for the whole function so that HKEY_CURRENT_USER resolves
  // to the console user's hive; it is named only to keep it in scope.
  [[maybe_unused]] const auto impersonation = base::BeginConsoleUserImpersonation(base::HKEY_CURRENT_USER);
  platform::HKEY key = nullptr;
  // Reads the 64-bit registry view; any failure to open the key gives empty text.
  if (platform::RegOpenKeyExW(base::HKEY_CURRENT_USER, L"SOFTWARE\\Corvane\\Kestrun\\Settings\\Common", 0,
                              platform::KEY_READ | platform::KEY_WOW64_64KEY, &key) != 0) {
    return {};
  }
  platform::DWORD type = 0;
  std::uint64_t mode = 0;
  platform::DWORD size = sizeof(mode);
  const auto status =
      platform::RegQueryValueExW(key, L"PerformanceMode", &type, reinterpret_cast<platform::BYTE*>(&mode), &size);
  // The key is closed before the result is checked, so every later return leaves no handle open.
  platform::RegCloseKey(key);
  // Only an eight-byte REG_QWORD counts; a REG_DWORD or a string holding the same number gives
  // empty.
  if (status != 0 || type != platform::REG_QWORD || size != sizeof(mode)) return {};
  // Only the low 32 bits decide, so 0x100000001 reads as 1.
  switch (static_cast<std::uint32_t>(mode)) {
    case 0: return L"高";
    case 1: return L"中";
    case 2: return L"低";
    case 3: return L"自定义";
    default: return {};
  }
}

}  // namespace sysinfo
