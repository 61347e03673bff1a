// What the configuration needs of the machine services (own path and version, the disk list, the
// process's arguments), reached through one replaceable object. The default below answers from the
// sandbox's drive table and the process itself; the machine-services library takes its place once
// it is on main, and tests replace single answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// One fixed drive of the disk list.
struct DiskInfo {
  std::wstring root;        // "C:/"
  std::uint64_t total = 0;  // bytes of the volume available to the caller
  std::uint64_t free = 0;   // free bytes available to the caller
  bool system = false;      // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false;      // free >= the required space of the enumeration
};

// "[Root:C:/][Total:..][Free:..][System:Y][SSD:Y][USB:N][Enough:Y]" for the log.
std::string DescribeDisk(const DiskInfo& disk);

class MachineServices {
 public:
  virtual ~MachineServices() = default;
  // The process's arguments, program path first, as the system split its command line.
  virtual std::vector<std::wstring> ProcessArguments();
  // The full Windows path of the running executable.
  virtual std::wstring OwnModulePath();
  // The fixed file version of the running module as "a.b.c.d"; "1.0.0.0" when it has none.
  virtual std::string OwnModuleVersion();
  // The "FileVersion" text of a file's version resource; empty when it has none.
  virtual std::wstring FileVersionString(std::wstring_view path);
  // Fixed NTFS or ReFS drives whose free space can be read, in drive-letter order.
  virtual std::vector<DiskInfo> EnumerateDisks(std::uint64_t required_free_bytes);
  // Enough space first, then SSD, then not on USB, then more free bytes.
  virtual std::vector<DiskInfo> SortDiskList(std::vector<DiskInfo> disks);
};

// The process-wide machine services.
MachineServices& Machine();
// Replaces them (start-up wiring and tests); null restores the default.
void SetMachineServices(std::shared_ptr<MachineServices> services);

}  // namespace app
