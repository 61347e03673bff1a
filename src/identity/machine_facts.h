// The machine facts the device identifier is made from, behind an interface so that tests can
// point it at a fixture tree or replace it: the network adapters (from <root>/sys/class/net), the
// identity of the first disk (from <root>/sys/block) and the processor's brand text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace identity {

// Interface types as the adapter information reports them.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeWireless = 71;
inline constexpr uint32_t kIfTypeOther = 1;

struct NetworkAdapter {
  std::string name;
  uint32_t if_type = kIfTypeOther;
  // 0 wired on PCI, 1 wireless, 2 other wired, 3 virtual or unknown.
  int rank = 3;
  std::array<uint8_t, 6> address{};
};

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string revision;
};

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  // Adapters in the system's index order, loopback left out.
  virtual std::vector<NetworkAdapter> Adapters() const = 0;
  // The first disk that tells its serial number.
  virtual std::optional<DiskIdentity> FirstDisk() const = 0;
  virtual std::string CpuBrand() const = 0;
};

// The host's facts, read from the layer's device file system, or from sysfs under another `root`.
class SysfsMachineFacts : public MachineFacts {
 public:
  SysfsMachineFacts();
  explicit SysfsMachineFacts(const std::filesystem::path& root) : sys_(root / "sys") {}
  std::vector<NetworkAdapter> Adapters() const override;
  std::optional<DiskIdentity> FirstDisk() const override;
  std::string CpuBrand() const override;

 private:
  std::filesystem::path sys_;
};

// The facts the identifier uses in this process: the host's unless a test set others. The object
// set must outlive every identifier computation.
const MachineFacts& CurrentMachineFacts();
void SetMachineFactsForTesting(const MachineFacts* facts);

}  // namespace identity
