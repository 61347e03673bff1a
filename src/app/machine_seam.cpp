/*
 * Default MachineServices that answers from the process's own /proc entries and a drive table,
 * plus the process-wide instance reached through Machine(). EnumerateDisks filters the drive table
 * and measures each volume with statvfs where the table lacks sizes. It fills DiskInfo records
 * that SortDiskList orders and DescribeDisk formats for the log. The instance is created lazily
 * under g_mutex and can be swapped with SetMachineServices; after a null argument the next
 * Machine() call builds a fresh default.
 */
#include "app/machine_seam.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/drives.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/text.h"

#ifndef KESTRUN_FILE_VERSION
#define KESTRUN_FILE_VERSION "1.0.0.0"
#endif

namespace app {
namespace {

std::mutex g_mutex;
std::shared_ptr<MachineServices> g_services;

// Lowercases ASCII letters only, so "NTFS", "Ntfs" and "refs" all match; every other file system
// is skipped.
bool IsNtfsOrRefs(const std::string& name) {
  std::string lower;
  std::transform(name.begin(), name.end(), std::back_inserter(lower),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower == "ntfs" || lower == "refs";
}

}  // namespace

std::string DescribeDisk(const DiskInfo& d) {
  auto yn = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]",
                     base::WideToUtf8(d.root), d.total, d.free, yn(d.system), yn(d.ssd), yn(d.usb),
                     yn(d.enough));
}

// /proc/self/cmdline ends each argument with a NUL, so the loop stops once start passes the final
// NUL; an unreadable file gives an empty list.
std::vector<std::wstring> MachineServices::ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    args.push_back(base::Utf8ToWide(raw.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::wstring MachineServices::OwnModulePath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path instead of throwing.
  return ec ? std::wstring() : platform::WindowsPathOf(exe);
}

std::string MachineServices::OwnModuleVersion() { return KESTRUN_FILE_VERSION; }

std::wstring MachineServices::FileVersionString(std::wstring_view) { return {}; }

std::vector<DiskInfo> MachineServices::EnumerateDisks(std::uint64_t required_free_bytes) {
  const std::wstring windows_dir = platform::GetKnownFolder(platform::KnownFolder::Windows);
  std::vector<DiskInfo> disks;
  for (const auto& drive : platform::LoadDriveTable()) {
    if (!drive.fixed || !IsNtfsOrRefs(drive.file_system)) continue;
    struct statvfs vfs {};
    const bool measured = ::statvfs(platform::DriveHostFolder(drive).c_str(), &vfs) == 0;
    // A drive is kept only when statvfs succeeds or the table carries both sizes; sizes from the
    // table win over measured ones.
    if (!measured && !(drive.total_bytes && drive.free_bytes)) continue;
    DiskInfo disk;
    disk.root = std::wstring(1, drive.letter) + L":/";
    disk.total = drive.total_bytes.value_or(measured ? std::uint64_t{vfs.f_blocks} * vfs.f_frsize : 0);
    disk.free = drive.free_bytes.value_or(measured ? std::uint64_t{vfs.f_bavail} * vfs.f_frsize : 0);
    // Clearing bit 0x20 upper-cases an ASCII letter, e.g. 'c' and 'C' both become 'C', so the
    // letter matches the Windows directory's drive in either case.
    disk.system = !windows_dir.empty() && (windows_dir[0] & ~0x20) == (drive.letter & ~0x20);
    disk.ssd = drive.ssd;
    disk.usb = drive.bus_type == "USB";
    disk.enough = disk.free >= required_free_bytes;
    disks.push_back(disk);
  }
  return disks;
}

// std::sort is not stable: disks equal on all four keys may come out in either order.
std::vector<DiskInfo> MachineServices::SortDiskList(std::vector<DiskInfo> disks) {
  std::sort(disks.begin(), disks.end(), [](const DiskInfo& a, const DiskInfo& b) {
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (a.usb != b.usb) return !a.usb;
    return a.free > b.free;
  });
  return disks;
}

// The reference points into the shared object, so it should not be held across a
// SetMachineServices call that replaces it.
MachineServices& Machine() {
  std::lock_guard lock(g_mutex);
  if (!g_services) g_services = std::make_shared<MachineServices>();
  return *g_services;
}

void SetMachineServices(std::shared_ptr<MachineServices> services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

}  // namespace app
