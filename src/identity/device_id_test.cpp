// The device identifier's parts: the adapter choice over a fixture sysfs tree, the record check's
// cases, and the generator's reuse of its record.
#include "identity/hvmacid.h"
#include "identity/ini_profile.h"
#include "identity/machine_facts.h"

#include "base/md5.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace identity {
namespace {

namespace fs = std::filesystem;

// One network adapter as MakeFactsTree lays it out under sys/class/net/<name>.
struct FixtureAdapter {
  std::string name;
  int arp_type;  // 1 ether, 512 PPP, 772 loopback
  int ifindex;
  std::string address;
  std::string bus;  // "pci", "usb", or empty for a virtual adapter
  // True adds an empty wireless folder, the one sign of a wireless adapter in the fixture tree.
  bool wireless = false;
};

// Creates the parent folders first; binary mode writes "\n" as it is.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path MakeFactsTree(const std::string& name, const std::vector<FixtureAdapter>& adapters,
                       const std::string& disk_serial = "WD-1234 ") {
  const fs::path root = testsupport::MakeTempDir(name);
  for (const auto& a : adapters) {
    const fs::path dir = root / "sys/class/net" / a.name;
    WriteText(dir / "type", std::to_string(a.arp_type) + "\n");
    WriteText(dir / "ifindex", std::to_string(a.ifindex) + "\n");
    WriteText(dir / "address", a.address + "\n");
    if (a.wireless) fs::create_directories(dir / "wireless");
    if (!a.bus.empty()) {
      fs::create_directories(dir / "device");
      // The link, relative to <dir>/device, resolves to <root>/sys/bus/<bus>; that folder is not
      // created here.
      fs::create_symlink("../../../../bus/" + a.bus, dir / "device" / "subsystem");
    }
  }
  // loop0 always tells a serial, so the nodisk tree below shows that a loop device is not taken as
  // the first disk.
  WriteText(root / "sys/block/loop0/device/serial", "LOOPSERIAL\n");
  if (!disk_serial.empty()) {
    // The trailing spaces here and in model and rev are expected to be trimmed in what FirstDisk
    // returns.
    WriteText(root / "sys/block/sda/device/serial", disk_serial + "\n");
    WriteText(root / "sys/block/sda/device/model", "FIXTURE DISK    \n");
    WriteText(root / "sys/block/sda/device/rev", "1.0 \n");
  }
  return root;
}

// Facts set directly, so the generator test needs no sysfs tree.
class FixedFacts : public MachineFacts {
 public:
  std::vector<NetworkAdapter> adapters;
  std::optional<DiskIdentity> disk;
  std::string brand;
  std::vector<NetworkAdapter> Adapters() const override { return adapters; }
  std::optional<DiskIdentity> FirstDisk() const override { return disk; }
  std::string CpuBrand() const override { return brand; }
};

// The six address bytes as 12 lower-case hex characters.
std::string MacText(const MachineFacts& facts) {
  uint8_t address[6];
  EXPECT_TRUE(GetMacAddress(facts, address));
  return LowerHex(address, 6);
}

TEST(MachineFacts, AdapterChoiceFollowsTypeRankAndIndexOrder) {
  struct Case {
    const char* name;
    std::vector<FixtureAdapter> adapters;
    std::string expected;
  };
  // Each case lists adapters in fixture order along with the expected address text; with only
  // loopback, the expected text is a fixed one, not the loopback's own address.
  const Case cases[] = {
      {"nothing but loopback", {{"lo", 772, 1, "00:00:00:00:00:00", ""}}, "1a2b3c4d5e6f"},
      {"pci wired beats an earlier usb wired",
       {{"enx1", 1, 2, "02:00:00:00:00:01", "usb"}, {"eth0", 1, 3, "02:00:00:00:00:02", "pci"}},
       "020000000002"},
      {"index order, not name order",
       {{"b0", 1, 5, "02:00:00:00:00:05", "pci"}, {"a0", 1, 4, "02:00:00:00:00:04", "pci"}},
       "020000000004"},
      {"an earlier wireless adapter is replaced by a wired pci one",
       {{"wlan0", 1, 2, "02:00:00:00:00:0a", "pci", true}, {"eth0", 1, 3, "02:00:00:00:00:0b", "pci"}},
       "02000000000b"},
      {"a later wireless adapter never replaces",
       {{"docker0", 1, 2, "02:42:00:00:00:01", ""}, {"wlan0", 1, 3, "02:00:00:00:00:0c", "pci", true}},
       "024200000001"},
      {"ppp ranks with the others and keeps an earlier virtual adapter",
       {{"veth0", 1, 2, "02:00:00:00:00:0d", ""}, {"ppp0", 512, 3, "02:00:00:00:00:0f", "usb"}},
       "02000000000d"},
      {"a usb wired adapter replaces an earlier virtual one",
       {{"veth0", 1, 2, "02:00:00:00:00:0d", ""}, {"enx0", 1, 3, "02:00:00:00:00:10", "usb"}},
       "020000000010"},
      {"an all-zero first adapter is passed over",
       {{"tun0", 65534, 2, "", ""}, {"veth1", 1, 3, "02:00:00:00:00:0e", ""}},
       "02000000000e"},
  };
  // n gives each case its own tree name: facts0, facts1 and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SysfsMachineFacts facts(MakeFactsTree("facts" + std::to_string(n++), c.adapters));
    EXPECT_EQ(MacText(facts), c.expected);
  }
}

TEST(MachineFacts, FirstDiskIsTheFirstThatTellsItsSerial) {
  const SysfsMachineFacts facts(MakeFactsTree("disk", {}));
  const auto disk = facts.FirstDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->serial, "WD-1234");
  EXPECT_EQ(disk->model, "FIXTURE DISK");
  EXPECT_EQ(disk->revision, "1.0");
  EXPECT_FALSE(SysfsMachineFacts(MakeFactsTree("nodisk", {}, "")).FirstDisk());
}

TEST(MachineFacts, TheHostsFactsComeFromTheLayersDeviceTree) {
  const fs::path root = MakeFactsTree("sysroot", {{"eth7", 1, 2, "02:00:00:00:00:77", "pci"}});
  // The setting names the sys folder itself, whereas the explicit constructor above takes the
  // tree's root; a default-constructed SysfsMachineFacts then reads the tree the setting points
  // at.
  testsupport::UseSettings({{"platform", {{"sys_root", (root / "sys").string()}}}});
  const SysfsMachineFacts host;
  EXPECT_EQ(MacText(host), "020000000077");
  ASSERT_TRUE(host.FirstDisk());
  EXPECT_EQ(host.FirstDisk()->serial, "WD-1234");
}

// MD5 texts as the record keeps them.
const std::string kMac = "0123456789abcdef0123456789abcdef";
const std::string kDisk = "11111111111111111111111111111111";
const std::string kCpu = "22222222222222222222222222222222";
// The identifier config1 holds; every reused case must get these 16 bytes back.
const std::string kId = "00112233445566778899aabbccddeeff";

std::wstring WriteRecord(const std::string& text) {
  // The path is returned in Windows form, the form CheckIdentifierRecord and the file helpers here
  // take.
  const std::wstring path = platform::WindowsPathOf(testsupport::MakeTempDir("record") / "GlobalMgr.db");
  EXPECT_TRUE(platform::WriteFileBytes(path, text));
  return path;
}

TEST(IdentifierRecord, CheckFollowsTheRecordCases) {
  struct Case {
    const char* name;
    std::string record;
    std::string mac, disk, cpu;
    bool has_disk, has_cpu;
    bool reuse, include_brand;
  };
  // A complete record: CRLF lines under [Profile] holding the identifier, the three fact hashes
  // and config5=1.
  const std::string full = "[Profile]\r\nconfig1=" + kId + "\r\nconfig2=" + kMac + "\r\nconfig3=" + kDisk +
                           "\r\nconfig4=" + kCpu + "\r\nconfig5=1\r\n";
  const std::string other = "33333333333333333333333333333333";
  // With config5 present, the table expects reuse when one of adapter and disk has changed, but
  // not when both have or the brand has; config1 must be 32 hex characters. Without config5, it
  // expects no reuse when config2 is empty or when the record has a brand but no disk. It expects
  // reuse when record and machine both lack disk and brand.
  const Case cases[] = {
      {"same hardware", full, kMac, kDisk, kCpu, true, true, true, false},
      {"adapter alone replaced", full, other, kDisk, kCpu, true, true, true, false},
      {"adapter and disk replaced", full, other, other, kCpu, true, true, false, false},
      {"brand changed", full, kMac, kDisk, other, true, true, false, false},
      {"keys and values in other case", "[profile]\r\nCONFIG1=" + kId + "\r\nconfig2=" + kMac + "\r\nconfig3=" +
                                           kDisk + "\r\nconfig4=" + kCpu + "\r\nconfig5=1\r\n",
       kMac, kDisk, kCpu, true, true, true, false},
      {"31-character config1", "[Profile]\r\nconfig1=" + kId.substr(1) + "\r\nconfig2=" + kMac + "\r\nconfig3=" + kDisk +
                                   "\r\nconfig4=" + kCpu + "\r\nconfig5=1\r\n",
       kMac, kDisk, kCpu, true, true, false, false},
      {"config1 not hexadecimal", "[Profile]\r\nconfig1=" + std::string(32, 'z') + "\r\nconfig2=" + kMac +
                                      "\r\nconfig3=" + kDisk + "\r\nconfig4=" + kCpu + "\r\nconfig5=1\r\n",
       kMac, kDisk, kCpu, true, true, false, false},
      {"no config5, empty config2, all three found",
       "[Profile]\r\nconfig1=" + kId + "\r\nconfig2=\r\nconfig3=" + kDisk + "\r\nconfig4=" + kCpu + "\r\n", kMac,
       kDisk, kCpu, true, true, false, false},
      {"no config5, no disk now nor then: computed anew with the brand",
       "[Profile]\r\nconfig1=" + kId + "\r\nconfig2=" + kMac + "\r\nconfig3=\r\nconfig4=" + kCpu + "\r\n", kMac, "",
       kCpu, false, true, false, true},
      {"no config5, a record that knew no brand, none found now",
       "[Profile]\r\nconfig1=" + kId + "\r\nconfig2=" + kMac + "\r\nconfig3=\r\nconfig4=\r\n", kMac, "", "", false,
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = CheckIdentifierRecord(WriteRecord(c.record), c.mac, c.disk, c.cpu, true, c.has_disk, c.has_cpu);
    EXPECT_EQ(check.reuse, c.reuse);
    EXPECT_EQ(check.include_brand, c.include_brand);
    // The identifier is checked only when the record is reused.
    if (c.reuse) {
      EXPECT_EQ(LowerHex(check.id.data(), 16), kId);
    }
  }
}

TEST(IdentifierRecord, GeneratorWritesTheRecordOnceAndThenReusesIt) {
  FixedFacts facts;
  // One Ethernet adapter at index 0 with address 02:00:00:00:00:01.
  facts.adapters = {{"eth0", kIfTypeEthernet, 0, {0x02, 0, 0, 0, 0, 0x01}}};
  facts.disk = DiskIdentity{"SER", "MODEL", "REV"};
  // The brand is set, yet the expected first identifier below hashes no brand text.
  facts.brand = "  Fixture CPU";
  DeviceIdBytes first{};
  HVMacID::CSeqIDGenerator().Generate(first, facts);

  // kExisted shows the generator left a record where OpenIdentifierRecord looks.
  const IdentifierRecord record = OpenIdentifierRecord();
  ASSERT_EQ(record.status, RecordStatus::kExisted);
  const auto text = platform::ReadFileBytes(record.path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 19), "[Profile]\r\nconfig1=");
  EXPECT_NE(text->find("\r\nconfig5=1\r\n"), std::string::npos);
  // config1 holds the first identifier in lower-case hex.
  EXPECT_EQ(ReadProfileString(record.path, L"Profile", L"config1", L"", 33), platform::WidenUtf8(LowerHex(first.data(), 16)));
  // A first computation: the address and the disk identity, without the brand.
  std::string expected = base::Md5HexOfString("020000000001SERMODELREV");
  // Lower-cased so the comparison does not depend on the case Md5HexOfString returns.
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(LowerHex(first.data(), 16), expected);

  const auto host = platform::HostPath(record.path);
  // The write time and bytes are kept to show that the second run leaves the record untouched.
  const auto written_at = std::filesystem::last_write_time(host);
  // Only one fact now differs from the record, so the stored identifier is reused.
  facts.adapters[0].address = {0x02, 0, 0, 0, 0, 0x99};  // a new adapter alone
  DeviceIdBytes second{};
  HVMacID::CSeqIDGenerator().Generate(second, facts);
  EXPECT_EQ(second, first);
  EXPECT_EQ(std::filesystem::last_write_time(host), written_at);
  EXPECT_EQ(platform::ReadFileBytes(record.path), text);

  // With adapter and disk both differing from the record, a new identifier is computed.
  facts.disk = DiskIdentity{"OTHER", "MODEL", "REV"};  // and now the disk too
  DeviceIdBytes third{};
  HVMacID::CSeqIDGenerator().Generate(third, facts);
  EXPECT_NE(third, first);
}

}  // namespace
}  // namespace identity
