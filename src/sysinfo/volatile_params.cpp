/*
 * Registers the getters the reporting client calls for parameters read at each event. Most getters
 * read, at the moment of the call, the product's registry values through the MultiInst singleton
 * (HKCU under GetPath(1), HKLM under GetPath(0)), the screen and memory state, or the graphics
 * detector's fields. The processor flags are computed once and kept in a function-local static.
 * InitVolatileParams ends with InitZorbeVyncGuid, whose identifier getters replace any earlier
 * getter under the same keys.
 */
#include "sysinfo/volatile_params.h"

#include <fmt/format.h>

#include <cmath>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/system_probe.h"
#include "platform/memory_status.h"
#include "platform/screen.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/probes.h"
#include "sysinfo/zorbe.h"

namespace param {
namespace {

const app::MultiInst& Inst() { return app::MultiInst::Instance(); }

// Read only: a report after a failed install's clean-up must not register the product again.
std::string Version(app::ProductKind kind) { return base::WideToUtf8(Inst().GetInstalledVersion(kind, false)); }

// Reads a QWORD from the user's product key. The fallback passes through uint64 and back, so -1
// comes back as -1 when the value is absent.
std::int64_t HkcuProductNumber(std::wstring_view name, std::int64_t fallback) {
  return static_cast<std::int64_t>(
      base::RegGetQword(base::HKEY_CURRENT_USER, Inst().GetPath(1), name, static_cast<std::uint64_t>(fallback)));
}

// "HyperVState" and "VtState": empty while absent, else the value as a 32-bit signed number.
std::string HklmState(std::wstring_view name) {
  // -2 as an unsigned sentinel: a stored QWORD equal to it also reads as absent.
  constexpr std::uint64_t kAbsent = static_cast<std::uint64_t>(-2);
  const std::uint64_t value = base::RegGetQword(base::HKEY_LOCAL_MACHINE, Inst().GetPath(0), name, kAbsent);
  if (value == kAbsent) return {};
  // Only the low 32 bits count: 0xFFFFFFFF gives "-1", and 0x100000001 gives "1".
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

std::string Dpi() {
  // A CurrentDpi string stored for the user wins over the measured scale.
  const std::wstring current = base::RegGetString(base::HKEY_CURRENT_USER, Inst().GetPath(1), L"CurrentDpi", L"");
  if (!current.empty()) return base::WideToUtf8(current);
  const auto caps = platform::GetScreenDeviceCaps();
  // Scale relative to 96 logical pixels per inch: 144 gives "1.50", and a failed caps query gives
  // "0.00".
  return fmt::format("{:.2f}", caps ? caps->log_pixels_x / 96.0 : 0.0);
}

std::string ScreenInch() {
  const auto caps = platform::GetScreenDeviceCaps();
  if (!caps) return "-1";
  const double w = caps->width_mm;
  const double h = caps->height_mm;
  // Diagonal in inches from the millimetre sizes: 344 by 194 mm gives sqrt(155972) = 394.9 mm, and
  // 394.9 / 25.4 gives "15.5".
  return fmt::format("{:.1f}", std::sqrt(w * w + h * h) / 25.4);
}

std::string Resolution() {
  // Width by height in pixels, for example "1920x1080".
  return fmt::format("{}x{}", platform::GetSystemMetrics(platform::SM_CXSCREEN),
                     platform::GetSystemMetrics(platform::SM_CYSCREEN));
}

std::string MemoryAvailPhys() {
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(status)) return "DEFAULT_VALUE";
  // Bytes shifted right by 20 give MiB: 8589934592 becomes "8192MB". A failed query gives
  // "DEFAULT_VALUE".
  return std::to_string(status.available_physical >> 20) + "MB";
}

const sysinfo::GraphicInfoDetector& Graphics() { return sysinfo::GraphicInfoDetector::Instance(); }

}  // namespace

std::int32_t CpuSpecialInstructions(const platform::CpuidSource& cpu) {
  const platform::CpuidRegisters leaf1 = cpu.Query(1);
  std::int32_t flags = 0;
  // Each feature adds its own decimal digit. AVX is ECX bit 28, AES bit 25 and MOVBE bit 22 of
  // leaf 1, so AVX plus AES gives 101.
  if (leaf1.ecx & (1u << 28)) flags += 1;
  // Leaf 7 only when the processor has it: above the highest leaf, CPUID answers another leaf's data.
  if (cpu.Query(0).eax >= 7 && (cpu.Query(7).ebx & (1u << 5))) flags += 10;
  if (leaf1.ecx & (1u << 25)) flags += 100;
  if (leaf1.ecx & (1u << 22)) flags += 1000;
  return flags;
}

void InitZorbeVyncGuid(TravikClient::Getters& getters) {
  // The cached identifier, so the library is asked only until an identifier is held. The two vync
  // entries are always empty.
  getters["q36"] = [] { return sysinfo::GetCachedZorbeId(); };
  getters["guid"] = [] { return VwmiciOaohim::YhjqrtOzujbxRv(); };
  getters["vync40"] = [] { return std::string(); };
  getters["vync32"] = [] { return std::string(); };
}

void InitVolatileParams(TravikClient::Getters& getters) {
  getters["pelvo_version"] = [] { return Version(201); };
  // The running instance's own version, not one read back for an installed product.
  getters["main_version"] = [] { return base::WideToUtf8(Inst().GetVersion()); };
  getters["kobux_version"] = [] { return Version(2); };
  getters["applet_version"] = [] { return Version(4); };
  getters["kestrun_version"] = [] { return Version(1); };
  getters["image_version"] = [] { return Version(3); };

  getters["client_type"] = [] {
    const std::int32_t type = app::GetClientType();
    // -1 is reported as an empty value rather than "-1".
    return type == -1 ? std::string() : std::to_string(type);
  };
  // The unsigned cast makes a negative id print large: -1 becomes "4294967295".
  getters["media_channel"] = [] { return std::to_string(static_cast<std::uint32_t>(Inst().GetChannelId())); };
  getters["hyperv_enable"] = [] { return HklmState(L"HyperVState"); };
  getters["vt_enable"] = [] { return HklmState(L"VtState"); };
  // "-1" when the user's value is absent.
  getters["is_system_tray_mode"] = [] { return std::to_string(HkcuProductNumber(L"is_system_tray_mode", -1)); };
  getters["image_boot_count"] = [] {
    return std::to_string(base::RegGetQword(base::HKEY_CURRENT_USER, Inst().GetEnvKeyPath(), L"ImageBootCount", 0));
  };
  getters["virtual_engine_type"] = [] { return std::to_string(HkcuProductNumber(L"VirtualEngineType", 0)); };
  getters["vdi_disc_type"] = [] { return std::to_string(machine::GetVdiImageDiscType(Inst().GetPath(0))); };
  getters["vdi_disk_bus_type"] = [] {
    return std::to_string(machine::CacheImageDriveBusType(Inst().GetInstallFolder(3, false)));
  };

  getters["dpi"] = Dpi;
  getters["screen_inch"] = ScreenInch;
  getters["resolution"] = Resolution;
  getters["memory_avail_phys"] = MemoryAvailPhys;
  getters["cpu_special_instruction"] = [] {
    // Computed on the first call and reused afterwards; the static's initialisation is
    // thread-safe.
    static const std::int32_t flags = CpuSpecialInstructions(platform::HostCpuid());
    return std::to_string(flags);
  };

  // Each read takes the detector's fields as they are at that moment.
  getters["graphics_type"] = [] { return Graphics().opengl_renderer; };
  getters["graphics_vendor"] = [] { return Graphics().vendor_class; };
  getters["opengl_version"] = [] { return Graphics().opengl_version; };
  getters["graphics_driver_version"] = [] { return Graphics().driver_version; };
  getters["graphics_driver_publish_date"] = [] { return Graphics().driver_publish_date; };
  getters["graphics_card_count"] = [] { return std::to_string(Graphics().card_count); };
  getters["second_graphics_type"] = [] { return Graphics().second_renderer; };
  getters["second_graphics_vendor"] = [] { return Graphics().second_vendor; };
  getters["second_graphics_driver_version"] = [] { return Graphics().second_driver_version; };
  getters["second_graphics_driver_publish_date"] = [] { return Graphics().second_driver_publish_date; };

  getters["security_software_type"] = [] { return std::to_string(sysinfo::GetSecuritySoftwareType()); };
  getters["wifi"] = [] { return sysinfo::GetWifiSsid(); };
  // Fixed values: three are empty, and region is always "CN".
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };

  // Last, so these keys override any getter set before.
  InitZorbeVyncGuid(getters);
}

}  // namespace param
