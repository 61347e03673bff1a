// Facts about the machine and this process for the start-up, the reports and the environment record:
// processor, virtualization, Hyper-V, Windows version and architecture, memory, base-board maker,
// storage bus type, elevation, shell folders, the own executable and small file helpers. No probe
// throws or logs; a failure gives the neutral value (empty, 0, -1, false, none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cpuid.h"

namespace machine {

// Processor vendor codes and their names.
inline constexpr int kCpuVendorUnknown = 0;
inline constexpr int kCpuVendorIntel = 1;
inline constexpr int kCpuVendorAmd = 2;
inline constexpr int kCpuVendorOther = 3;
const char* CpuVendorName(int vendor_code);

// The machine description, built once by its user.
struct SystemBasics {
  std::int32_t cpu_core_number = 0;  // hardware threads
  std::int32_t physical_memory = 0;  // whole GiB
  std::string architecture;          // the system's architecture name
  std::string architecture_machine;  // the machine's, recognising ARM64 under emulation
  std::string cpu_vendor;
  std::string cpu_model;             // the processor brand string
  std::string system_version;        // major.minor.build
};

// Processor. The forms taking a CpuidSource compute afresh; the others ask this machine's processor
// (the virtualization and Hyper-V answers once per process).
std::string GetCpuBrand(const platform::CpuidSource& cpu = platform::HostCpuid());
void GetCpuVendor(int& vendor_code, std::string& brand, const platform::CpuidSource& cpu = platform::HostCpuid());
int CpuSupportsVirtualization(const platform::CpuidSource& cpu);  // 1, 0, or -1 for another vendor
int CpuSupportsVirtualization();
int IsHyperVPresent(const platform::CpuidSource& cpu);  // 0 or 1
int IsHyperVPresent();
// 1 when Hyper-V runs or the processor's virtualization is enabled in firmware, 0 when it is not,
// -1 when the vendor is unknown.
int VtStateOf(int hyperv_present, int cpu_supports_virtualization, bool firmware_enabled);
int GetVtState();

// Windows version "major.minor.build" from the machine profile; empty when it cannot be read.
std::string GetOsVersion();
bool IsWindows7();
// The native processor architecture code; with `recognise_arm64`, 12 when the machine is ARM64
// whatever the native system information says.
std::uint16_t GetProcessorArchitectureCode(bool recognise_arm64);
const char* ArchitectureName(std::uint16_t code);
std::string GetArchitectureName(bool recognise_arm64);

void GetMachineInfo(SystemBasics& basics);
// Memory in whole GiB: the installed KiB rounded down, else the total physical memory rounded up.
std::int32_t PhysicalMemoryGiB(std::optional<std::uint64_t> installed_kib, std::uint64_t total_bytes);

// Runs the command line (no shell) and returns what it wrote to its output and error streams. A
// command still running after the time-out is ended; what it wrote until then is returned.
std::string RunAndCaptureOutput(std::string_view command_line, unsigned timeout_ms = 30000);

// The base-board maker as the system's WMI tool reports it, blanks removed; empty without the tool.
std::string GetBaseBoardManufacturer();

// The storage bus type of the drive that holds `image_folder` (computed once per process), 0 when
// unknown.
int CacheImageDriveBusType(std::wstring_view image_folder);
// The REG_QWORD "VDIImageDiscType" under the product root in HKLM (low 32 bits, kept once read); 0
// while the value is absent.
int GetVdiImageDiscType(std::wstring_view product_root_key);

bool IsProcessElevated();

// Enables or disables one privilege of the process token; does nothing when the token does not
// hold it or the name is no privilege.
void SetProcessPrivilege(bool enable, std::wstring_view privilege_name);

// Enables a privilege for a scope: the destructor disables it again.
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(std::wstring privilege_name) : name_(std::move(privilege_name)) {
    SetProcessPrivilege(true, name_);
  }
  ~ScopedPrivilege() { SetProcessPrivilege(false, name_); }
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;

 private:
  std::wstring name_;
};

// Stops and deletes the virtualization-query driver's service "GET_VT"; true when it existed.
bool RemoveVtService();

// CSIDL folder ids.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlPrograms = 0x0002;
inline constexpr int kCsidlStartMenu = 0x000B;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlCommonPrograms = 0x0017;
inline constexpr int kCsidlCommonDesktopDirectory = 0x0019;
inline constexpr int kCsidlAppData = 0x001A;
inline constexpr int kCsidlLocalAppData = 0x001C;
inline constexpr int kCsidlCommonAppData = 0x0023;
inline constexpr int kCsidlWindows = 0x0024;
inline constexpr int kCsidlSystem = 0x0025;
inline constexpr int kCsidlProgramFiles = 0x0026;
inline constexpr int kCsidlProfile = 0x0028;
inline constexpr int kCsidlProgramFilesX86 = 0x002A;

std::optional<std::wstring> GetUserFolderPath(int csidl);
// Cached per id; an empty answer is not kept, so it is asked again next time.
std::wstring GetShellFolderPath(int csidl);

bool PathExists(std::wstring_view path);
// True when something exists at the path or the folder and its parents could be made.
bool EnsureDirectory(std::wstring_view path);
// Writes the embedded resource to the file: 0, or a Win32 code (87 for a missing argument, 1814 for
// a missing resource, 1812 for an empty one, 3 when the folder cannot be made, 29 when the write fails).
unsigned ExtractResourceToFile(int resource_id, std::wstring_view target_path, std::wstring_view resource_type);

std::wstring GetExecutablePath();
std::wstring GetExecutableFileName();
std::wstring GetOwnModulePath();  // computed once
// The file version a program carries in its version record (every program this build makes); empty
// for a file without one.
std::wstring GetFileVersionString(std::wstring_view file_path);

}  // namespace machine
