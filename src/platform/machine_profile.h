// Facts of the emulated Windows machine that the host cannot answer: the Windows version, the
// processor architecture as Windows names it, processor features, the installed memory and, when
// recorded, the processor identification. They come
// from "machine.json" in the sandbox root, with the defaults below; never from uname.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/cpuid.h"

namespace platform {

inline constexpr std::uint16_t kArchitectureX86 = 0;
inline constexpr std::uint16_t kArchitectureArm = 5;
inline constexpr std::uint16_t kArchitectureIa64 = 6;
inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint16_t kArchitectureArm64 = 12;
inline constexpr std::uint16_t kMachineArm64 = 0xAA64;

inline constexpr unsigned kPfSecondLevelAddressTranslation = 20;
inline constexpr unsigned kPfVirtFirmwareEnabled = 21;

// The architecture this program is built for.
constexpr std::uint16_t BuildArchitecture() {
#if defined(__aarch64__)
  return kArchitectureArm64;
#elif defined(__i386__)
  return kArchitectureX86;
#else
  return kArchitectureAmd64;
#endif
}

struct MachineProfile {
  // RtlGetNtVersionNumbers; without it the version is unknown.
  bool nt_version_available = true;
  std::uint32_t os_major = 10;
  std::uint32_t os_minor = 0;
  std::uint32_t os_build = 0xF0000000u | 19045;  // the call sets the top bits of the build number
  // GetNativeSystemInfo's processor architecture; default: the architecture this program is built for.
  std::uint16_t processor_architecture = BuildArchitecture();
  // IsWow64Process2's native machine; none: the function does not exist.
  std::optional<std::uint16_t> wow64_native_machine;
  // IsProcessorFeaturePresent answers; a feature not listed is asked of the host.
  std::map<unsigned, bool> processor_features;
  // GetPhysicallyInstalledSystemMemory in KiB; none: the call fails.
  std::optional<std::uint64_t> installed_memory_kib;
  // The sandbox's Windows user (see sandbox_user.h): its name, else the host account's name, and
  // the host account that plays it, else the owner of the sandbox root.
  std::optional<std::string> user_name;
  std::optional<std::uint32_t> user_uid;
  std::optional<std::uint32_t> user_gid;
  // A recorded processor: what CPUID answers per leaf, zeros for a leaf not recorded. Empty: the
  // host's processor answers.
  std::map<std::uint32_t, CpuidRegisters> cpuid;
};

void to_json(nlohmann::json& j, const MachineProfile& p);
void from_json(const nlohmann::json& j, MachineProfile& p);

MachineProfile LoadMachineProfile();
// The profile in a file's text; the defaults where it is broken.
MachineProfile ParseMachineProfile(std::string_view text);
bool SaveMachineProfile(const MachineProfile& profile);

// The profile's answer, else the host's: virtualization usable in firmware and second-level address
// translation when the host offers hardware virtualization (/dev/kvm); other features are absent.
bool IsProcessorFeaturePresent(unsigned feature);

// GlobalMemoryStatusEx's total physical memory in bytes (the host's).
std::uint64_t TotalPhysicalMemory();

}  // namespace platform
