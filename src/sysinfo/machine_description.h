// The machine as the diagnosis log describes it to a support engineer: labelled lines in Chinese for
// the operating system, processor, main board, memory, display adapters, OpenGL version, the
// product's version and folder and the user's performance setting. Every probe answers on each call;
// a failure gives an empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com.h"

namespace sysinfo {

using EnvDetectDesc = std::vector<std::pair<std::wstring, std::wstring>>;

EnvDetectDesc GetEnvDetectDesc();

// "Microsoft Windows 11 64位 23H2": the version word from the version numbers, the bit width from the
// native architecture, then a blank and the display version (else the release id).
std::wstring GetOsDisplayName();

// Balances a successful CoInitializeEx when it goes out of scope.
class ComInitScope {
 public:
  explicit ComInitScope(std::uint32_t co_init) : result_(platform::CoInitializeEx(nullptr, co_init)) {}
  ~ComInitScope() {
    if (platform::Succeeded(result_)) platform::CoUninitialize();
  }
  ComInitScope(const ComInitScope&) = delete;
  ComInitScope& operator=(const ComInitScope&) = delete;
  platform::HRESULT result() const { return result_; }

 private:
  platform::HRESULT result_;
};

// A string property of the first object the query finds in ROOT\CIMV2; none on any failure, and
// on a thread already in the multithreaded apartment.
std::optional<std::wstring> WmiQueryProperty(std::wstring_view wql, std::wstring_view property);

// Vendor kinds of display adapters.
inline constexpr std::int32_t kGpuVendorOther = 0;
inline constexpr std::int32_t kGpuVendorIntel = 1;
inline constexpr std::int32_t kGpuVendorAmd = 2;
inline constexpr std::int32_t kGpuVendorNvidia = 3;
inline constexpr std::int32_t kGpuVendorQualcomm = 4;

struct GpuAdapterInfo {
  std::int32_t vendor = kGpuVendorOther;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
  std::wstring reserved;  // stays empty
  std::wstring device_id;  // four hexadecimal digits as written, or empty
  std::wstring vendor_id;
};

std::vector<GpuAdapterInfo> EnumDisplayAdapters();
std::int32_t GpuVendorFromId(std::wstring_view hardware_id);
std::wstring ExtractPciVendorId(std::wstring_view hardware_id);
std::wstring ExtractPciDeviceId(std::wstring_view hardware_id);
// One line per adapter: "description(driver date)".
std::wstring GetGpuDescriptions();

// "{available}GB（可用）/ {total}GB（总内存）", available rounded down and total rounded up to whole
// GiB; empty when the memory status cannot be read.
std::wstring GetMemoryText();

// The user's "PerformanceMode" (REG_QWORD only): "高", "中", "低", "自定义"; empty otherwise.
std::wstring GetPerformanceModeText();

}  // namespace sysinfo
