/*
 * Checks the machine probes against fakes and against the sandbox's recorded machine. CPUID
 * answers come either from a FakeCpu map of leaves or from the machine profile. Tests rewrite that
 * profile through SaveMachineProfile and put it back with KeptMachineProfile, so later tests read
 * the profile they expect. Other tests drive the probes through sandbox files and settings: the
 * fixture program standing in for commands and tools, a services file, registry values, resources
 * and the clipboard. Several probes keep their first answer for the process, so the order of steps
 * inside those tests matters.
 */
#include "machine/system_probe.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/registry.h"
#include "machine/clipboard.h"
#include "machine/process_util.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "recorded_cpu.h"
#include "sandbox_env.h"

namespace machine {
namespace {

// Packs four characters into a register word in memory order, so on a little-endian host the
// word's bytes read back as the text; the literal's terminating zero is not copied.
std::uint32_t Word(const char (&s)[5]) {
  std::uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// Answers CPUID from the leaves map; a leaf missing from the map answers all-zero registers, which
// is how the tests model a processor without that leaf.
class FakeCpu : public platform::CpuidSource {
 public:
  platform::CpuidRegisters Query(std::uint32_t leaf) const override {
    const auto it = leaves.find(leaf);
    return it == leaves.end() ? platform::CpuidRegisters{} : it->second;
  }
  std::map<std::uint32_t, platform::CpuidRegisters> leaves;
};

// Leaf 0 names highest basic leaf 0x16 and places the vendor words so that ebx, edx and ecx read
// in turn give the Intel vendor text, as CPUID does; vmx sets ecx bit 5 of leaf 1.
FakeCpu Intel(bool vmx) {
  FakeCpu cpu;
  cpu.leaves[0] = {0x16, Word("Genu"), Word("ntel"), Word("ineI")};
  cpu.leaves[1] = {0, 0, vmx ? 0x20u : 0u, 0};
  return cpu;
}

// The same for AMD, with SVM as ecx bit 2 of extended leaf 0x80000001; leaf 1 is absent here and
// so reads as zeros.
FakeCpu Amd(bool svm) {
  FakeCpu cpu;
  cpu.leaves[0] = {0x10, Word("Auth"), Word("cAMD"), Word("enti")};
  cpu.leaves[0x80000001u] = {0, 0, svm ? 0x4u : 0u, 0};
  return cpu;
}

// Puts the machine profile back as the test found it when the test ends: the tests of a program
// share one sandbox, and the probes of later tests read the profile.
class KeptMachineProfile {
 public:
  ~KeptMachineProfile() { EXPECT_TRUE(platform::SaveMachineProfile(saved_)); }

 private:
  const platform::MachineProfile saved_ = platform::LoadMachineProfile();
};

// Makes a processor look as if it runs under Hyper-V. It sets the hypervisor-present bit (ecx bit
// 31 of leaf 1), names the hypervisor in leaf 0x40000000 with highest hypervisor leaf 0x4000000B,
// and fills the interface signature and the partition privilege bit; the cases below take these
// away one at a time.
void AddHyperV(FakeCpu& cpu) {
  cpu.leaves[1].ecx |= 0x80000000u;
  cpu.leaves[0x40000000u] = {0x4000000Bu, Word("Micr"), Word("osof"), Word("t Hv")};
  cpu.leaves[0x40000001u] = {0x31237648u, 0, 0, 0};
  cpu.leaves[0x40000003u] = {0, 0x800u, 0, 0};
}

TEST(CpuProbes, VendorBrandAndVirtualization) {
  FakeCpu intel = Intel(true);
  // The brand is 48 bytes spread over leaves 0x80000002 to 0x80000004, 16 bytes each; the array
  // pads the text with zeros up to 48.
  const char brand[48] = "  Corvane(R) Core(TM) i9 CPU @ 3.00GHz";
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::uint32_t w[4];
    std::memcpy(w, brand + 16 * i, 16);
    intel.leaves[0x80000002u + i] = {w[0], w[1], w[2], w[3]};
  }
  // A sentinel, so the first expectation shows that GetCpuVendor overwrites the vendor.
  int vendor = -5;
  std::string text;
  GetCpuVendor(vendor, text, intel);
  EXPECT_EQ(vendor, kCpuVendorIntel);
  EXPECT_EQ(text, "  Corvane(R) Core(TM) i9 CPU @ 3.00GHz");  // leading blanks kept
  EXPECT_STREQ(CpuVendorName(vendor), "Intel");

  struct Case {
    const char* what;
    FakeCpu cpu;
    int vendor, support, hyperv;
  };
  // With no leaves every query answers zeros, so the vendor is unknown and support is -1.
  FakeCpu no_leaves;
  FakeCpu other;
  // A vendor string the probe does not recognise; the cases expect support -1 for it even under
  // Hyper-V, while Hyper-V detection still answers 1 for it.
  other.leaves[0] = {1, Word("Cent"), Word("auls"), Word("Hrue")};
  FakeCpu other_hyperv = other;
  AddHyperV(other_hyperv);
  FakeCpu intel_hyperv = Intel(false);
  AddHyperV(intel_hyperv);
  // Each copy removes one piece of the Hyper-V answer, and any one missing makes IsHyperVPresent
  // answer 0. A highest hypervisor leaf of 0x40000004 is rejected where 0x4000000B passes, and a
  // different hypervisor name in ebx fails too.
  FakeCpu wrong_signature = intel_hyperv;
  wrong_signature.leaves[0x40000001u].eax = 0;
  FakeCpu no_partition_privilege = intel_hyperv;
  no_partition_privilege.leaves[0x40000003u].ebx = 0;
  FakeCpu few_leaves = intel_hyperv;
  few_leaves.leaves[0x40000000u].eax = 0x40000004u;
  FakeCpu other_hypervisor = intel_hyperv;
  other_hypervisor.leaves[0x40000000u].ebx = Word("KVMK");
  const Case cases[] = {
      {"no basic leaves", no_leaves, kCpuVendorUnknown, -1, 0},
      {"Intel with VMX", Intel(true), kCpuVendorIntel, 1, 0},
      {"Intel without VMX", Intel(false), kCpuVendorIntel, 0, 0},
      {"AMD with SVM", Amd(true), kCpuVendorAmd, 1, 0},
      {"AMD without SVM", Amd(false), kCpuVendorAmd, 0, 0},
      {"other vendor", other, kCpuVendorOther, -1, 0},
      {"other vendor under Hyper-V", other_hyperv, kCpuVendorOther, -1, 1},
      {"Intel under Hyper-V", intel_hyperv, kCpuVendorIntel, 0, 1},
      {"wrong interface signature", wrong_signature, kCpuVendorIntel, 0, 0},
      {"no partition privilege bit", no_partition_privilege, kCpuVendorIntel, 0, 0},
      {"highest leaf too low", few_leaves, kCpuVendorIntel, 0, 0},
      {"another hypervisor", other_hypervisor, kCpuVendorIntel, 0, 0},
  };
  // vendor and text are reused from the brand check; the vendor is overwritten for each case.
  for (const auto& c : cases) {
    GetCpuVendor(vendor, text, c.cpu);
    EXPECT_EQ(vendor, c.vendor) << c.what;
    EXPECT_EQ(CpuSupportsVirtualization(c.cpu), c.support) << c.what;
    EXPECT_EQ(IsHyperVPresent(c.cpu), c.hyperv) << c.what;
  }
}

// VtStateOf(hyper_v, support, firmware_enabled): Hyper-V present gives 1 at once; otherwise
// support -1 passes through, and support 1 counts only when the firmware has it enabled.
TEST(CpuProbes, VtState) {
  EXPECT_EQ(VtStateOf(1, -1, false), 1);  // Hyper-V wins whatever the processor says
  EXPECT_EQ(VtStateOf(0, -1, true), -1);
  EXPECT_EQ(VtStateOf(0, 1, false), 0);   // VMX but disabled in firmware
  EXPECT_EQ(VtStateOf(0, 1, true), 1);
  EXPECT_EQ(VtStateOf(0, 0, true), 0);
  // The host's answers stay the same within the process.
  EXPECT_EQ(CpuSupportsVirtualization(), CpuSupportsVirtualization(platform::HostCpuid()));
  // GetVtState is the same combination applied to the host's three answers.
  EXPECT_EQ(GetVtState(), VtStateOf(IsHyperVPresent(), CpuSupportsVirtualization(),
                                    platform::IsProcessorFeaturePresent(platform::kPfVirtFirmwareEnabled)));
}

TEST(CpuProbes, HostAnswersTheProcessorTheMachineProfileRecords) {
  // Restores the profile when the test ends, since each case below saves its own.
  const KeptMachineProfile kept;
  using testsupport::CpuVendor;
  const struct {
    CpuVendor vendor;
    bool virtualization, hyper_v;
    int code, support, present;
  } cases[] = {
      {CpuVendor::kIntel, true, false, kCpuVendorIntel, 1, 0},
      {CpuVendor::kIntel, false, true, kCpuVendorIntel, 0, 1},
      {CpuVendor::kAmd, true, false, kCpuVendorAmd, 1, 0},
      {CpuVendor::kAmd, false, false, kCpuVendorAmd, 0, 0},
      {CpuVendor::kOther, false, true, kCpuVendorOther, -1, 1},
  };
  for (const auto& c : cases) {
    platform::MachineProfile profile;
    // RecordedCpu builds the CPUID answers for the vendor and flags; code and brand start at
    // values the probe must overwrite.
    profile.cpuid = testsupport::RecordedCpu(c.vendor, c.virtualization, c.hyper_v);
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
    int code = 0;
    std::string brand = "x";
    // The overload without a source reads the host CPUID, which here answers from the saved
    // profile.
    GetCpuVendor(code, brand);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(brand, "");  // brand leaves not recorded answer zeros
    EXPECT_EQ(CpuSupportsVirtualization(platform::HostCpuid()), c.support) << c.code;
    EXPECT_EQ(IsHyperVPresent(platform::HostCpuid()), c.present) << c.code;
  }
}

TEST(OsProbes, VersionAndArchitectureFromTheMachineProfile) {
  const KeptMachineProfile kept;
  // The sandbox's own profile answers this version before any case saves one.
  EXPECT_EQ(GetOsVersion(), "10.0.19045");  // the build's flag bits never show
  EXPECT_FALSE(IsWindows7());
  platform::MachineProfile profile;
  profile.os_major = 6;
  profile.os_minor = 1;
  // Only the low 16 bits of the build show: 0x1234FFFF gives 65535.
  profile.os_build = 0x1234FFFF;
  profile.processor_architecture = platform::kArchitectureAmd64;
  profile.wow64_native_machine = platform::kMachineArm64;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  // Version 6.1 is what IsWindows7 accepts.
  EXPECT_EQ(GetOsVersion(), "6.1.65535");
  EXPECT_TRUE(IsWindows7());
  // false reads processor_architecture and true the WOW64 native machine, so AMD64 gives x64 and
  // ARM64 gives ARM64.
  EXPECT_EQ(GetArchitectureName(false), "x64");
  EXPECT_EQ(GetArchitectureName(true), "ARM64");
  // With the version unavailable, GetOsVersion answers empty and IsWindows7 false; with these
  // machine values the WOW64 name is Unknown.
  profile.nt_version_available = false;
  profile.wow64_native_machine = 0x8664;
  profile.processor_architecture = 77;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  EXPECT_EQ(GetOsVersion(), "");
  EXPECT_FALSE(IsWindows7());
  EXPECT_EQ(GetArchitectureName(true), "Unknown");
  // The codes follow the Windows processor architecture numbering.
  EXPECT_STREQ(ArchitectureName(0), "x86");
  EXPECT_STREQ(ArchitectureName(5), "ARM");
  EXPECT_STREQ(ArchitectureName(6), "IA64");
}

TEST(MachineInfo, MemoryAndTheWholeRecord) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  // The first argument is in KiB, so 16 << 20 KiB is exactly 16 GiB and one KiB less rounds down
  // to 15. An installed value of 0 counts as absent, so the total in bytes is used and rounded up:
  // 15 GiB plus 1 byte gives 16.
  EXPECT_EQ(PhysicalMemoryGiB(16ull << 20, 0), 16);
  EXPECT_EQ(PhysicalMemoryGiB((16ull << 20) - 1, 0), 15);       // installed: rounded down
  EXPECT_EQ(PhysicalMemoryGiB(0, 15 * kGiB + 1), 16);            // total: rounded up
  EXPECT_EQ(PhysicalMemoryGiB(std::nullopt, 8 * kGiB), 8);

  SystemBasics basics;
  // Reads the sandbox machine: cores, memory and vendor are only checked for presence, while
  // version and architecture must match the profile and the build.
  GetMachineInfo(basics);
  EXPECT_GT(basics.cpu_core_number, 0);
  EXPECT_GT(basics.physical_memory, 0);
  EXPECT_EQ(basics.system_version, "10.0.19045");
  EXPECT_EQ(basics.architecture, ArchitectureName(platform::BuildArchitecture()));
  EXPECT_FALSE(basics.cpu_vendor.empty());
}

// The fixture program's path in Windows form, used as the command by the probes that run programs.
const std::wstring kFixture = platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM);

TEST(RunAndCaptureOutput, CapturesBothStreamsAndEndsACommandThatOverstays) {
  const std::string fixture = platform::NarrowUtf8(kFixture);
  // The argv mode prints the fixture's argument vector as a JSON array, so the quoted "a b" must
  // arrive as one argument.
  EXPECT_EQ(RunAndCaptureOutput("\"" + fixture + "\" argv \"a b\""),
            nlohmann::json({fixture, "argv", "a b"}).dump());
  EXPECT_NE(RunAndCaptureOutput("\"" + fixture + "\" unknown-mode").find("usage:"), std::string::npos);  // stderr
  // A program that cannot be started answers empty.
  EXPECT_EQ(RunAndCaptureOutput("C:\\absent\\tool.exe"), "");

  const auto start = std::chrono::steady_clock::now();
  // 200 is the time limit: the fixture would sleep 20 s, so the call must end it and answer empty
  // well within 5 s.
  EXPECT_EQ(RunAndCaptureOutput("\"" + fixture + "\" sleep 20000", 200), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(GetBaseBoardManufacturer, ReadsTheToolsOutputWithoutBlanks) {
  // Before the tool exists the probe answers empty.
  EXPECT_EQ(GetBaseBoardManufacturer(), "");  // no tool on this machine
  const auto tool = platform::HostPath(SystemToolPath(L"wbem\\WMIC.exe"));
  std::filesystem::create_directories(tool.parent_path());
  // The fixture copied as WMIC.exe prints the stdout given in the JSON file written beside it.
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, tool);
  std::ofstream(tool.string() + ".fixture.json")
      << nlohmann::json{{"stdout", "Manufacturer  \r\r\nCorvane Boards Ltd.  \r\r\n\r\r\n"}}.dump();
  // The header line is dropped and every blank and carriage return is removed, including the
  // blanks inside the name.
  EXPECT_EQ(GetBaseBoardManufacturer(), "CorvaneBoardsLtd.");
}

TEST(RemoveVtService, StopsAndDeletesTheDriverService) {
  // The sandbox's service table, which the service calls read and rewrite.
  const auto services = testsupport::SandboxRoot() / "services.json";
  // With no table yet there is nothing to remove, so the call answers false.
  EXPECT_FALSE(RemoveVtService());
  std::ofstream(services) << R"({"services": {"GET_VT": {"state": "running"}, "Other": {}}})";
  // A running GET_VT service is stopped and deleted, and other services stay as they were.
  EXPECT_TRUE(RemoveVtService());
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(services))["services"], nlohmann::json({{"Other", nlohmann::json::object()}}));
  // Removing again finds nothing.
  EXPECT_FALSE(RemoveVtService());
  // The failing entry makes opening the service manager fail, so the call answers false even
  // though GET_VT exists.
  std::ofstream(services) << R"({"services": {"GET_VT": {}}, "failing": ["open_manager"]})";
  EXPECT_FALSE(RemoveVtService());
}

TEST(ShellFolders, KnownFoldersByCsidl) {
  // CSIDL codes map to known folders, and GetUserFolderPath gives the same path as a value that
  // may be absent.
  EXPECT_EQ(GetShellFolderPath(kCsidlAppData), platform::GetKnownFolder(platform::KnownFolder::RoamingAppData));
  EXPECT_EQ(GetShellFolderPath(kCsidlAppData), GetUserFolderPath(kCsidlAppData));
  EXPECT_EQ(GetShellFolderPath(kCsidlProgramFilesX86), L"C:\\Program Files (x86)");
  // An unknown code answers nullopt from GetUserFolderPath and an empty path from
  // GetShellFolderPath.
  EXPECT_EQ(GetUserFolderPath(0x7777), std::nullopt);
  EXPECT_EQ(GetShellFolderPath(0x7777), L"");
}

TEST(ExtractResourceToFile, WritesTheResourceOrReportsWhyNot) {
  const std::wstring target = L"C:\\Users\\me\\Temp\\install-resources\\7za.dll";
  // 0 means written. The file holds the resource's 22 bytes, embedded zero bytes included, which
  // is why the expected string is given an explicit length.
  EXPECT_EQ(ExtractResourceToFile(103, target, L"CUSTOM"), 0u);
  EXPECT_EQ(platform::ReadFileBytes(target), std::string("codec library bytes\x00\x01\x02", 22));

  const std::wstring other = L"C:\\other\\x.bin";
  // An unknown id or an unknown type gives 1814, id 104 of this type gives 1812, and a zero id, an
  // empty path or an empty type gives 87; none of these creates the target.
  EXPECT_EQ(ExtractResourceToFile(999, other, L"CUSTOM"), 1814u);
  EXPECT_EQ(ExtractResourceToFile(103, other, L"ZIPRES"), 1814u);
  EXPECT_EQ(ExtractResourceToFile(104, other, L"CUSTOM"), 1812u);
  EXPECT_EQ(ExtractResourceToFile(0, other, L"CUSTOM"), 87u);
  EXPECT_EQ(ExtractResourceToFile(103, L"", L"CUSTOM"), 87u);
  EXPECT_EQ(ExtractResourceToFile(103, other, L""), 87u);
  EXPECT_FALSE(platform::PathExists(other));
}

// Every program the build makes carries its version; any other file has none.
TEST(FileVersion, ProgramsOfTheBuildCarryTheirVersion) {
  // A program of the build carries 1.0.0.0. Another program, plain text, a truncated header, a
  // missing file and a path on drive Q: each answer an empty version.
  const auto dir = testsupport::MakeTempDir("version");
  std::ofstream(dir / "text.exe") << "no program";
  // Only the first bytes of an ELF header and nothing more.
  std::ofstream(dir / "short.exe") << "\x7f" "ELF\x02";
  const struct {
    std::wstring path;
    std::wstring version;
  } cases[] = {
      {kFixture, L"1.0.0.0"},
      {platform::WindowsPathOf("/bin/true"), L""},
      {platform::WindowsPathOf(dir / "text.exe"), L""},
      {platform::WindowsPathOf(dir / "short.exe"), L""},
      {platform::WindowsPathOf(dir / "missing.exe"), L""},
      {L"Q:\\nowhere.exe", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileVersionString(c.path), c.version) << platform::NarrowUtf8(c.path);
}

TEST(OwnExecutable, PathNameAndVersion) {
  const std::wstring path = GetExecutablePath();
  // The Windows path maps back to this test program's own file, and the file name carries no
  // extension.
  EXPECT_EQ(platform::HostPath(path), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(GetExecutableFileName(), L"machine_e2e_tests");
  EXPECT_EQ(GetOwnModulePath(), path);
  EXPECT_EQ(GetFileVersionString(path), L"1.0.0.0");
  EXPECT_TRUE(PathExists(path));
  // EnsureDirectory creates all three levels in one call.
  EXPECT_TRUE(EnsureDirectory(L"C:\\a\\b\\c"));
  EXPECT_TRUE(PathExists(L"C:\\a\\b\\c"));
}

TEST(StorageProbes, ImageDriveBusTypeAndVdiDiscType) {
  EXPECT_EQ(CacheImageDriveBusType(L"C:\\Program Files\\Corvane\\Image"), 11);  // SATA
  EXPECT_EQ(CacheImageDriveBusType(L"Q:\\"), 11);                                 // once per process

  const std::wstring root = L"SOFTWARE\\Corvane\\Kestrun";
  EXPECT_EQ(GetVdiImageDiscType(root), 0);
  // A QWORD of 0x100000003 answers 3, so only the low 32 bits count.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"VDIImageDiscType", 0x100000003ull));
  EXPECT_EQ(GetVdiImageDiscType(root), 3);
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"VDIImageDiscType", 5));
  EXPECT_EQ(GetVdiImageDiscType(root), 3);  // kept once read
}

TEST(Elevation, FollowsThePlatformAnswer) {
  // UseSettings sets the sandbox's answer for the process's elevation, and the probe reports it as
  // it is.
  testsupport::UseSettings({{"processes", {{"elevated", true}}}});
  EXPECT_TRUE(IsProcessElevated());
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  EXPECT_FALSE(IsProcessElevated());
}

TEST(Clipboard, GuardGivesTheClipboardBackWhenAnExceptionPasses) {
  // The guard is filled as if the clipboard were open and data were held; the exception then
  // leaves the scope, so only the guard's destructor can close the clipboard.
  try {
    base::clipboard::ClipboardGuard guard;
    ASSERT_EQ(platform::OpenClipboard(), 0u);
    guard.opened = true;
    guard.memory = std::string("text");
    throw base::clipboard::ClipboardException("SetClipboardData", 1418);
  } catch (const std::exception& e) {
    // what() is the name of the failing call and code() its error.
    EXPECT_STREQ(e.what(), "SetClipboardData");
    EXPECT_EQ(dynamic_cast<const base::clipboard::ClipboardException&>(e).code(), 1418);
  }
  EXPECT_EQ(platform::CloseClipboard(), platform::kErrorClipboardNotOpen);  // already closed by the guard
  // Copying keeps the code.
  const base::clipboard::ClipboardException copy = base::clipboard::ClipboardException("OpenClipboard", 5);
  EXPECT_EQ(base::clipboard::ClipboardException(copy).code(), 5);
}

}  // namespace
}  // namespace machine
