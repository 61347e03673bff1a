// What the configuration needs of the machine services (the process's arguments, own path and
// version, file versions, the disk list), reached through one replaceable object: the default
// answers through the machine-services library; tests replace single answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/disk_list.h"

namespace app {

using machine::DiskInfo;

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
  // The record of the drive under a path's first character, measured now, with the path as its root.
  virtual DiskInfo MeasureDisk(std::wstring path, std::uint64_t required_free_bytes);
  // Enough space first, then SSD, then not on USB, then more free bytes.
  virtual std::vector<DiskInfo> SortDiskList(std::vector<DiskInfo> disks);
};

// The process-wide machine services.
MachineServices& Machine();
// Replaces them (tests); null restores the default. Not for use while other threads run.
void SetMachineServicesForTesting(std::shared_ptr<MachineServices> services);

}  // namespace app
