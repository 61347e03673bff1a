/*
 * Reads the identifier's machine facts from a sysfs tree: network adapters under class/net, disks
 * under block, and the processor brand from the system probe. Adapters classifies each link by its
 * type file, its wireless markers and the bus its device is linked to, then orders them by
 * interface index. FirstDisk walks candidate disk names in sorted order and returns the first with
 * a serial number. CurrentMachineFacts returns the object a test set, or the host's facts when
 * none is set.
 */
#include "identity/machine_facts.h"

#include "machine/system_probe.h"
#include "platform/proc_fs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace identity {
namespace {

namespace fs = std::filesystem;

// Link-layer types of /sys/class/net/<name>/type.
constexpr int kArphrdEther = 1;
constexpr int kArphrdPpp = 512;
constexpr int kArphrdLoopback = 772;

// The whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Blanks here are spaces, tabs, line ends and NUL bytes, stripped from both ends.
std::string Strip(std::string s) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// fallback when the file is missing or does not start with a number; trailing text such as a
// newline is ignored.
long ReadNumber(const fs::path& path, long fallback) {
  const auto text = ReadText(path);
  if (!text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  return end == text->c_str() ? fallback : value;
}

// Needs six colon-separated hex pairs; on failure the address is left unchanged, all zero for a
// new adapter.
bool ParseAddress(const std::string& text, std::array<uint8_t, 6>& address) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The bus the adapter's device sits on ("pci", "usb", ...); empty for a virtual adapter.
std::string BusOf(const fs::path& adapter) {
  std::error_code ec;
  // With the error_code form, a missing link gives an empty bus rather than an exception.
  const auto subsystem = fs::read_symlink(adapter / "device" / "subsystem", ec);
  return ec ? std::string() : subsystem.filename().string();
}

// The serial number held in a SCSI unit serial number page (0x80): four header bytes, then text.
std::string SerialFromVpdPage(const std::string& page) {
  // Byte 3 is the text length; substr clamps it to the page, so a short page gives what is there.
  if (page.size() < 4) return {};
  const size_t length = static_cast<uint8_t>(page[3]);
  return Strip(page.substr(4, length));
}

// A name starting with any listed prefix is not a disk candidate; every other name is.
bool IsDiskName(const std::string& name) {
  for (const char* skipped : {"loop", "ram", "dm-", "zram", "sr", "md", "nbd", "fd"}) {
    if (name.rfind(skipped, 0) == 0) return false;
  }
  return true;
}

// The test object; null means the host's facts are used.
std::atomic<const MachineFacts*> g_facts{nullptr};

}  // namespace

SysfsMachineFacts::SysfsMachineFacts() : sys_(platform::SysPath()) {}

std::vector<NetworkAdapter> SysfsMachineFacts::Adapters() const {
  struct Indexed {
    long index;
    NetworkAdapter adapter;
  };
  std::vector<Indexed> found;
  std::error_code ec;
  for (fs::directory_iterator it(sys_ / "class/net", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    // A missing type file reads as -1 and is skipped, as loopback is.
    const long type = ReadNumber(dir / "type", -1);
    if (type == kArphrdLoopback || type < 0) continue;
    NetworkAdapter adapter;
    adapter.name = dir.filename().string();
    ParseAddress(Strip(ReadText(dir / "address").value_or("")), adapter.address);
    const bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    const std::string bus = BusOf(dir);
    // Only Ethernet and PPP link types get a specific if_type; every other type stays
    // kIfTypeOther.
    if (type == kArphrdPpp) {
      adapter.if_type = kIfTypePpp;
    } else if (type == kArphrdEther) {
      adapter.if_type = wireless ? kIfTypeWireless : kIfTypeEthernet;
    }
    // The bus decides first: no device link gives 3 even when wired, and a PPP or other
    // non-Ethernet adapter with a bus keeps the default 3. Example: Ethernet on pci gives 0, on
    // usb gives 2.
    if (bus.empty()) {
      adapter.rank = 3;
    } else if (wireless) {
      adapter.rank = 1;
    } else if (type == kArphrdEther) {
      adapter.rank = bus == "pci" ? 0 : 2;
    }
    // A missing ifindex reads as 0, which sorts that adapter first.
    found.push_back({ReadNumber(dir / "ifindex", 0), std::move(adapter)});
  }
  // stable_sort keeps directory order for equal indices.
  std::stable_sort(found.begin(), found.end(), [](const Indexed& a, const Indexed& b) { return a.index < b.index; });
  std::vector<NetworkAdapter> adapters;
  for (auto& f : found) adapters.push_back(std::move(f.adapter));
  return adapters;
}

std::optional<DiskIdentity> SysfsMachineFacts::FirstDisk() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(sys_ / "block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsDiskName(name)) names.push_back(name);
  }
  // Sorted by name, so the first disk is the alphabetically first candidate, not the first listed.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path device = sys_ / "block" / name / "device";
    DiskIdentity disk;
    disk.serial = Strip(ReadText(device / "serial").value_or(""));
    // Falls back to the unit serial number page; a disk with neither source is skipped.
    if (disk.serial.empty()) disk.serial = SerialFromVpdPage(ReadText(device / "vpd_pg80").value_or(""));
    if (disk.serial.empty()) continue;
    disk.model = Strip(ReadText(device / "model").value_or(""));
    // rev, else firmware_rev, else empty.
    disk.revision = Strip(ReadText(device / "rev").value_or(ReadText(device / "firmware_rev").value_or("")));
    return disk;
  }
  return std::nullopt;
}

std::string SysfsMachineFacts::CpuBrand() const { return machine::GetCpuBrand(); }

// The host object is built on the first call; the test object is read again on every call.
const MachineFacts& CurrentMachineFacts() {
  static const SysfsMachineFacts host;
  const MachineFacts* set = g_facts.load();
  return set ? *set : host;
}

void SetMachineFactsForTesting(const MachineFacts* facts) { g_facts = facts; }

}  // namespace identity
