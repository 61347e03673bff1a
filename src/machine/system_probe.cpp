/*
 * Answers questions about the processor, the system, memory, folders and this executable, mostly
 * through thin calls into the platform layer. The processor probes read CPUID through a
 * CpuidSource: VendorCode and the hypervisor test compare raw register bytes with Spells, and the
 * forms without arguments keep the host's answer in function statics. RunAndCaptureOutput starts a
 * command with its output piped and reads it with poll until the command ends or the deadline
 * passes; GetBaseBoardManufacturer builds on it. Several probes keep their first answer for the
 * rest of the process in statics, some guarded by a lock or an atomic.
 */
#include "machine/system_probe.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/registry.h"
#include "machine/command_line.h"
#include "machine/process_util.h"
#include "platform/files.h"
#include "platform/privileges.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/resources.h"
#include "platform/services.h"
#include "platform/text.h"
#include "platform/version_record.h"
#include "platform/volumes.h"

namespace machine {
namespace {

// Compares the first four bytes of each chosen register, in memory order, with four characters.
// The caller picks the register order because the two vendor strings checked here are spread over
// ebx, edx, ecx and over ebx, ecx, edx.
bool Spells(const platform::CpuidRegisters& r, const char (&b)[5], const char (&c)[5], const char (&d)[5],
            std::uint32_t platform::CpuidRegisters::*first, std::uint32_t platform::CpuidRegisters::*second,
            std::uint32_t platform::CpuidRegisters::*third) {
  return std::memcmp(&(r.*first), b, 4) == 0 && std::memcmp(&(r.*second), c, 4) == 0 &&
         std::memcmp(&(r.*third), d, 4) == 0;
}

int VendorCode(const platform::CpuidSource& cpu) {
  using R = platform::CpuidRegisters;
  const auto leaf0 = cpu.Query(0);
  // Leaf 0's eax is the highest standard leaf; when it is below 1 the answer is unknown and the
  // vendor string is not looked at.
  if (leaf0.eax < 1) return kCpuVendorUnknown;
  if (Spells(leaf0, "Genu", "ineI", "ntel", &R::ebx, &R::edx, &R::ecx)) return kCpuVendorIntel;
  if (Spells(leaf0, "Auth", "enti", "cAMD", &R::ebx, &R::edx, &R::ecx)) return kCpuVendorAmd;
  return kCpuVendorOther;
}

// Appends what one read brought, up to its first NUL byte.
void AppendUpToNul(std::string& out, const char* data, size_t size) {
  // strnlen stops at the first NUL, so any bytes after a NUL in the same read are dropped, while
  // the next read is appended from its start.
  out.append(data, strnlen(data, size));
}

// Reads what the pipe holds right now.
void DrainPipe(int fd, std::string& out) {
  char buffer[1023];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes poll report only what is ready now; nothing ready, or a poll error,
    // ends the drain.
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // 0 means end of output and a negative value means a failed read; both stop the drain.
    if (n <= 0) return;
    AppendUpToNul(out, buffer, static_cast<size_t>(n));
  }
}

}  // namespace

const char* CpuVendorName(int vendor_code) {
  switch (vendor_code) {
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorOther: return "Other";
    default: return "Unknown";
  }
}

std::string GetCpuBrand(const platform::CpuidSource& cpu) { return platform::CpuBrandString(cpu); }

void GetCpuVendor(int& vendor_code, std::string& brand, const platform::CpuidSource& cpu) {
  brand = GetCpuBrand(cpu);
  vendor_code = VendorCode(cpu);
}

int CpuSupportsVirtualization(const platform::CpuidSource& cpu) {
  // Other and unknown vendors give -1, so callers can tell "cannot check" apart from 0.
  switch (VendorCode(cpu)) {
    case kCpuVendorIntel: return (cpu.Query(1).ecx >> 5) & 1;             // VMX
    case kCpuVendorAmd: return (cpu.Query(0x80000001u).ecx >> 2) & 1;     // SVM
    default: return -1;
  }
}

int CpuSupportsVirtualization() {
  // Computed on the first call and kept; a function-local static is initialised only once, even
  // with concurrent callers.
  static const int support = CpuSupportsVirtualization(platform::HostCpuid());
  return support;
}

int IsHyperVPresent(const platform::CpuidSource& cpu) {
  using R = platform::CpuidRegisters;
  // Bit 31 of leaf 1's ecx is the one a hypervisor sets; without it no hypervisor leaf is read.
  if (!(cpu.Query(1).ecx & 0x80000000u)) return 0;
  const auto vendor = cpu.Query(0x40000000u);
  // The hypervisor range must reach past 0x40000004 (an eax of exactly 0x40000004 gives 0), and
  // this vendor string is read in ebx, ecx, edx order, unlike leaf 0.
  if (vendor.eax <= 0x40000004u || !Spells(vendor, "Micr", "osof", "t Hv", &R::ebx, &R::ecx, &R::edx)) return 0;
  if (cpu.Query(0x40000001u).eax != 0x31237648u) return 0;  // "Hv#1"
  // Bit 0x800 of leaf 0x40000003's ebx alone decides between 1 and 0.
  return (cpu.Query(0x40000003u).ebx & 0x800u) ? 1 : 0;
}

int IsHyperVPresent() {
  static const int present = IsHyperVPresent(platform::HostCpuid());
  return present;
}

int VtStateOf(int hyperv_present, int cpu_supports_virtualization, bool firmware_enabled) {
  // A running hypervisor wins over everything: (1, -1, false) gives 1. Otherwise an unknown vendor
  // gives -1 whatever the firmware flag says, only (0, 1, true) gives 1, and (0, 1, false) gives
  // 0.
  if (hyperv_present == 1) return 1;
  if (cpu_supports_virtualization == -1) return -1;
  return cpu_supports_virtualization == 1 && firmware_enabled ? 1 : 0;
}

int GetVtState() {
  return VtStateOf(IsHyperVPresent(), CpuSupportsVirtualization(),
                   platform::IsProcessorFeaturePresent(platform::kPfVirtFirmwareEnabled));
}

std::string GetOsVersion() {
  const auto profile = platform::LoadMachineProfile();
  if (!profile.nt_version_available) return {};
  // Only the low 16 bits of the build are shown: a build value of 0x10004A61 prints as 19041.
  return fmt::format("{}.{}.{}", profile.os_major, profile.os_minor, profile.os_build & 0xFFFFu);
}

bool IsWindows7() {
  const auto profile = platform::LoadMachineProfile();
  return profile.nt_version_available && profile.os_major == 6 && profile.os_minor == 1;
}

std::uint16_t GetProcessorArchitectureCode(bool recognise_arm64) {
  const auto profile = platform::LoadMachineProfile();
  // With the flag, an ARM64 native machine overrides processor_architecture; without the flag, or
  // on any other native machine, the profile's value passes through unchanged.
  if (recognise_arm64 && profile.wow64_native_machine == platform::kMachineArm64) return platform::kArchitectureArm64;
  return profile.processor_architecture;
}

const char* ArchitectureName(std::uint16_t code) {
  switch (code) {
    case platform::kArchitectureX86: return "x86";
    case platform::kArchitectureArm: return "ARM";
    case platform::kArchitectureIa64: return "IA64";
    case platform::kArchitectureAmd64: return "x64";
    case platform::kArchitectureArm64: return "ARM64";
    default: return "Unknown";
  }
}

std::string GetArchitectureName(bool recognise_arm64) {
  return ArchitectureName(GetProcessorArchitectureCode(recognise_arm64));
}

std::int32_t PhysicalMemoryGiB(std::optional<std::uint64_t> installed_kib, std::uint64_t total_bytes) {
  // Installed KiB shifted right by 20 is GiB rounded down: 16,777,216 KiB gives 16. A missing or
  // zero value falls back to the total rounded up: 17,000,000,000 bytes gives 16.
  if (installed_kib && *installed_kib != 0) return static_cast<std::int32_t>(*installed_kib >> 20);
  constexpr std::uint64_t kGiB = 1ull << 30;
  return static_cast<std::int32_t>((total_bytes + kGiB - 1) / kGiB);
}

void GetMachineInfo(SystemBasics& basics) {
  // hardware_concurrency returns 0 when the count is unknown, and that 0 is stored as it is.
  basics.cpu_core_number = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  basics.physical_memory =
      PhysicalMemoryGiB(platform::LoadMachineProfile().installed_memory_kib, platform::TotalPhysicalMemory());
  // Both names are computed, without and with the ARM64 override, so the two fields can differ.
  basics.architecture = GetArchitectureName(false);
  basics.architecture_machine = GetArchitectureName(true);
  int vendor = kCpuVendorUnknown;
  // Uses the host's CPUID by default and fills cpu_model with the brand string.
  GetCpuVendor(vendor, basics.cpu_model);
  basics.cpu_vendor = CpuVendorName(vendor);
  basics.system_version = GetOsVersion();
}

std::string RunAndCaptureOutput(std::string_view command_line, unsigned timeout_ms) {
  platform::StartOptions options;
  options.command_line = platform::MultiByteToWide(platform::kCodePageAnsi, command_line);
  options.capture_output = true;
  options.null_input = true;
  auto started = StartProgram(options);
  // A command that cannot be started gives an empty string, the same as one that wrote nothing.
  if (!started.process) return {};
  auto& process = *started.process;
  const int fd = process.OutputFd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  char buffer[1023];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // At the deadline the command is ended with the still-active code, and whatever is already
      // in the pipe is read once more before returning.
      process.Terminate(platform::kStillActive);
      DrainPipe(fd, out);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most 50 ms, so the Wait(0) check below runs at least that often; a closed
    // pipe also makes poll report and the read return 0.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        AppendUpToNul(out, buffer, static_cast<size_t>(n));
        continue;
      }
      // End of output (or a failed read): whatever is left is the wait for the process.
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A command that closes its output but keeps running gets only the time left before the
      // deadline, and is then ended.
      if (!process.Wait(static_cast<unsigned>(std::max<long long>(rest.count(), 0)))) process.Terminate(platform::kStillActive);
      break;
    }
    // The output may stay open in a grandchild; the command's own end is what counts.
    if (process.Wait(0)) {
      // For example, a command that ends after 100 ms while a grandchild still holds the pipe is
      // noticed within about one more 50 ms poll, and the pipe is drained.
      DrainPipe(fd, out);
      break;
    }
  }
  return out;
}

std::string GetBaseBoardManufacturer() {
  const std::wstring tool = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::System), L"wbem\\WMIC.exe");
  const std::string command = fmt::format("\"{}\" BaseBoard get Manufacturer", platform::WideToMultiByte(platform::kCodePageAnsi, tool));
  std::string text = RunAndCaptureOutput(command);
  // Removes line ends, every space and the header word, including spaces inside the maker's name:
  // a header line followed by "A B" gives "AB".
  for (const char* removed : {"\r", "\n", " ", "Manufacturer"}) text = ReplaceAll(text, removed, "");
  return text;
}

int CacheImageDriveBusType(std::wstring_view image_folder) {
  // The static is set on the first call from that call's folder; later calls return it without
  // looking at their own argument. Only the first character is passed, as the drive letter, and an
  // empty folder gives 0.
  static const int bus_type = [&] {
    if (image_folder.empty()) return 0;
    const auto bus = platform::GetVolumeBusType(image_folder[0]);
    return bus ? static_cast<int>(*bus) : 0;
  }();
  return bus_type;
}

int GetVdiImageDiscType(std::wstring_view product_root_key) {
  static std::atomic<int> cached{-1};
  // A stored value of -1 (low 32 bits all ones) looks like the unset marker, so such a value is
  // read again on every call.
  if (const int value = cached.load(); value != -1) return value;
  constexpr std::wstring_view kValue = L"VDIImageDiscType";
  // An absent value returns 0 without being stored, so a value written later is still picked up.
  if (!base::RegHasQwordHklm(product_root_key, kValue)) return 0;
  // The 64-bit value is cut to its low 32 bits and then read as an int: 0x100000002 gives 2.
  const int value = static_cast<int>(static_cast<std::uint32_t>(base::RegGetQword(base::HKEY_LOCAL_MACHINE, product_root_key, kValue, 0)));
  cached.store(value);
  return value;
}

bool IsProcessElevated() { return platform::IsElevated(); }

// The adjustment's result is discarded, so the cases where nothing happens are not reported to the
// caller.
void SetProcessPrivilege(bool enable, std::wstring_view privilege_name) {
  (void)platform::AdjustTokenPrivilege(privilege_name, enable);
}

bool RemoveVtService() {
  const auto manager = platform::ServiceManager::Open();
  // With no manager or no service the result is false; once the service opens, true is returned
  // whatever Stop and Delete report.
  if (!manager) return false;
  const auto service = manager->OpenService("GET_VT");
  if (!service) return false;
  service->Stop();
  service->Delete();
  return true;
}

std::optional<std::wstring> GetUserFolderPath(int csidl) {
  using platform::KnownFolder;
  // The desktop and desktop-directory ids both map to the same known folder; an id missing from
  // the table gives none.
  static const std::map<int, KnownFolder> kFolders = {
      {kCsidlDesktop, KnownFolder::Desktop},
      {kCsidlPrograms, KnownFolder::Programs},
      {kCsidlStartMenu, KnownFolder::StartMenu},
      {kCsidlDesktopDirectory, KnownFolder::Desktop},
      {kCsidlCommonPrograms, KnownFolder::CommonPrograms},
      {kCsidlCommonDesktopDirectory, KnownFolder::CommonDesktop},
      {kCsidlAppData, KnownFolder::RoamingAppData},
      {kCsidlLocalAppData, KnownFolder::LocalAppData},
      {kCsidlCommonAppData, KnownFolder::ProgramData},
      {kCsidlWindows, KnownFolder::Windows},
      {kCsidlSystem, KnownFolder::System},
      {kCsidlProgramFiles, KnownFolder::ProgramFiles},
      {kCsidlProfile, KnownFolder::Profile},
      {kCsidlProgramFilesX86, KnownFolder::ProgramFilesX86},
  };
  const auto it = kFolders.find(csidl);
  if (it == kFolders.end()) return std::nullopt;
  std::wstring path = platform::GetKnownFolder(it->second);
  if (path.empty()) return std::nullopt;
  return path;
}

std::wstring GetShellFolderPath(int csidl) {
  static std::shared_mutex lock;
  static auto& cache = *new std::map<int, std::wstring>;  // never destroyed: threads still working at exit ask it
  {
    // Readers share the lock. A miss computes the path with no lock held, so two threads may
    // compute the same id, and try_emplace keeps whichever was stored first.
    std::shared_lock read(lock);
    if (const auto it = cache.find(csidl); it != cache.end()) return it->second;
  }
  const std::wstring path = GetUserFolderPath(csidl).value_or(L"");
  if (!path.empty()) {
    std::unique_lock write(lock);
    cache.try_emplace(csidl, path);
  }
  return path;
}

bool PathExists(std::wstring_view path) { return platform::PathExists(path); }

bool EnsureDirectory(std::wstring_view path) {
  // An existing path of any kind counts, even a file; only a missing path is created, together
  // with its parents.
  return platform::PathExists(path) || platform::CreateDirectories(path);
}

unsigned ExtractResourceToFile(int resource_id, std::wstring_view target_path, std::wstring_view resource_type) {
  constexpr unsigned kErrorResourceDataNotFound = 1812;
  constexpr unsigned kErrorResourceNameNotFound = 1814;
  constexpr unsigned kErrorWriteFault = 29;
  // The checks run in this order, so a bad argument comes before a missing folder, which comes
  // before a missing resource: resource id 0 gives 87 whatever the path.
  if (resource_id <= 0 || target_path.empty() || resource_type.empty()) return platform::kErrorInvalidParameter;
  const std::wstring parent = platform::PathParent(target_path);
  // A bare file name has no parent, so folder creation is skipped.
  if (!parent.empty() && !EnsureDirectory(parent)) return platform::kErrorPathNotFound;
  const auto resource = platform::FindResource(resource_type, resource_id);
  if (!resource) return kErrorResourceNameNotFound;
  if (resource->empty()) return kErrorResourceDataNotFound;
  // The resource bytes are viewed in place and written as the whole file.
  const std::string_view bytes(reinterpret_cast<const char*>(resource->data()), resource->size());
  return platform::WriteFileBytes(target_path, bytes) ? 0 : kErrorWriteFault;
}

std::wstring GetExecutablePath() { return platform::OwnExecutablePath(); }

std::wstring GetExecutableFileName() {
  const std::wstring path = GetExecutablePath();
  const size_t slash = path.find_last_of(L"\\/");
  // "C:\Apps\run.exe" gives "run.exe"; either kind of slash counts, and a path with no slash is
  // returned whole.
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring GetOwnModulePath() {
  // Unlike GetExecutablePath, the path is asked for once and kept for the rest of the process.
  static const std::wstring path = GetExecutablePath();
  return path;
}

std::wstring GetFileVersionString(std::wstring_view file_path) { return platform::ReadFileVersionRecord(file_path); }

}  // namespace machine
