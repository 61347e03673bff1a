#include "sysinfo/process_measures.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/display_adapters.h"
#include "platform/memory_status.h"
#include "platform/paths.h"
#include "platform/proc_fs.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

using testing::Start;
using testing::WriteText;

const std::wstring kFixture = platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM);

// A fixture process file system for this test process: the machine's CPU line and this process's
// stat (times in clock ticks).
class FixtureProc {
 public:
  FixtureProc() : root_(testsupport::MakeTempDir("proc")) {
    testsupport::UseSettings({{"platform", {{"proc_root", root_.string()}}}});
    std::filesystem::create_directories(root_ / std::to_string(getpid()));
  }
  // user, system and idle ticks of the machine; user and system ticks of the process.
  void SetTimes(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t process_user,
                std::uint64_t process_system) {
    WriteText(root_ / "stat", fmt::format("cpu  {} 0 {} {} 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\nbtime 1700000000\n",
                                          user, system, idle));
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime ...
    WriteText(root_ / std::to_string(getpid()) / "stat",
              fmt::format("{} (sysinfo tests) S 1 1 1 0 -1 0 0 0 0 0 {} {} 0 0 20 0 1 0 500 0 0\n", getpid(),
                          process_user, process_system));
  }
  void SetMaps(const std::string& maps) { WriteText(root_ / std::to_string(getpid()) / "maps", maps); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

TEST(ProcessCpuSampler, FirstAnswerIsUnmeasuredAndMeasuresAtMostEvery250Ms) {
  FixtureProc proc;
  std::uint64_t now = 10000;
  int clock_reads = 0;
  ProcessCpuSampler sampler(static_cast<std::uint32_t>(getpid()), [&] {
    ++clock_reads;
    return now;
  });
  proc.SetTimes(1000, 1000, 2000, 100, 100);
  EXPECT_EQ(sampler.Sample(), -1);

  proc.SetTimes(1100, 1100, 2200, 150, 150);  // 400 machine ticks, 100 of them the process's
  now += 250;
  EXPECT_EQ(sampler.Sample(), -1);  // not more than 250 ms: no measurement
  now += 1;
  EXPECT_EQ(sampler.Sample(), 25);
  now += 100;
  proc.SetTimes(1200, 1200, 2400, 250, 250);
  EXPECT_EQ(sampler.Sample(), 25);  // the last percentage until the next interval
  EXPECT_EQ(clock_reads, 4);
}

TEST(ProcessCpuSampler, UsageIsTheProcessShareOfAllMachineTime) {
  struct Case {
    std::uint64_t user, system, idle;  // machine ticks in the interval
    std::uint64_t process_user, process_system;
    std::int32_t expected;
  } cases[] = {
      {100, 100, 200, 50, 50, 25},
      {100, 0, 200, 100, 0, 33},  // truncated
      {0, 0, 800, 0, 0, 0},
      {50, 50, 0, 60, 40, 100},
      {0, 0, 0, 10, 0, -1},  // no machine time passed: nothing to divide by
  };
  FixtureProc proc;
  for (const auto& c : cases) {
    std::uint64_t now = 1000;
    ProcessCpuSampler sampler(static_cast<std::uint32_t>(getpid()), [&] { return now; });
    proc.SetTimes(5000, 5000, 5000, 300, 300);
    ASSERT_EQ(sampler.Sample(), -1);
    proc.SetTimes(5000 + c.user, 5000 + c.system, 5000 + c.idle, 300 + c.process_user, 300 + c.process_system);
    now += 1000;
    EXPECT_EQ(sampler.Sample(), c.expected) << c.user << " " << c.system << " " << c.idle;
  }
}

TEST(ProcessCpuSampler, ConcurrentCallersLetOneMeasure) {
  FixtureProc proc;
  proc.SetTimes(1000, 1000, 2000, 100, 100);
  std::atomic<int> clock_reads{0};
  std::atomic<int> returned{0};
  // The measuring caller holds on until the seven others have their answer.
  ProcessCpuSampler sampler(static_cast<std::uint32_t>(getpid()), [&] {
    ++clock_reads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (returned < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return std::uint64_t{10000};
  });
  std::vector<std::thread> callers;
  std::vector<std::int32_t> answers(8, 0);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = sampler.Sample();
      ++returned;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(clock_reads, 1);
  EXPECT_EQ(answers, std::vector<std::int32_t>(8, -1));
}

TEST(GetProcessCpuUsage, BusyChildUsesTheProcessor) {
  auto child = Start(L"\"" + kFixture + L"\" spin 30000");
  // On a loaded machine one sampling window may give the spinning child too little time to show a
  // whole percent: sample again until it does, within the child's life.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int usage = 0;
  while (usage <= 0 && std::chrono::steady_clock::now() < deadline) {
    usage = GetProcessCpuUsage(static_cast<std::uint32_t>(child.id()));
  }
  EXPECT_GT(usage, 0);
  child.Terminate(1);
}

TEST(GetProcessCpuUsage, UnmeasurableProcesses) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  EXPECT_EQ(GetProcessCpuUsage(0), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));  // not the 750 ms sample below

  auto child = Start(L"\"" + kFixture + L"\" exit 0");
  const auto gone = static_cast<std::uint32_t>(child.id());
  ASSERT_TRUE(child.Wait(5000));
  start = Clock::now();
  EXPECT_EQ(GetProcessCpuUsage(gone), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(750));
}

TEST(PruneCpuSamplers, KeepsTheSamplersOfLiveProcesses) {
  struct Case {
    std::set<std::uint32_t> alive;
    std::vector<std::uint32_t> kept;
  } cases[] = {
      {{}, {11, 12, 13}},
      {{11, 12, 13}, {11, 12, 13}},
      {{12, 99}, {12}},
      {{99}, {}},
  };
  auto& registry = CpuSamplerRegistry::Instance();
  for (const auto& c : cases) {
    registry.samplers.clear();
    for (std::uint32_t id : {11u, 12u, 13u}) registry.samplers[id] = std::make_unique<ProcessCpuSampler>(id);
    PruneCpuSamplers(c.alive);
    std::vector<std::uint32_t> kept;
    for (const auto& [id, sampler] : registry.samplers) kept.push_back(id);
    EXPECT_EQ(kept, c.kept);
  }
}

platform::ProcessHandle OpenSelf(std::uint32_t access) {
  auto opened = platform::OpenProcess(access, getpid());
  if (!opened.handle) throw std::runtime_error("cannot open this process");
  return std::move(*opened.handle);
}

TEST(GetProcessPrivateKb, CountsPrivateAndWritableImageRegions) {
  struct Case {
    const char* line;
    std::uint64_t kb;
  } cases[] = {
      {"7f0000000000-7f0000100000 rw-p 00000000 00:00 0 ", 1024},
      {"7f0000000000-7f0000100000 r--p 00000000 00:00 0 ", 1024},
      {"7f0000000000-7f0000100000 ---p 00000000 00:00 0 ", 0},
      {"7f0000000000-7f0000004000 rw-p 0001a000 08:01 1234 /usr/lib/libc.so.6", 16},
      {"7f0000000000-7f0000004000 r-xp 00000000 08:01 1234 /usr/lib/libc.so.6", 0},
      {"7f0000000000-7f0000004000 rw-s 00000000 00:01 99 /dev/shm/segment (deleted)", 0},
      {"55d000000000-55d000021000 rw-p 00000000 00:00 0                          [heap]", 132},
      {"7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]", 132},
  };
  FixtureProc proc;
  const auto handle = OpenSelf(platform::PROCESS_QUERY_INFORMATION);
  for (const auto& c : cases) {
    proc.SetMaps(std::string(c.line) + "\n");
    EXPECT_EQ(GetProcessPrivateKb(handle), c.kb) << c.line;
  }
  proc.SetMaps(
      "00400000-00401000 r--p 00000000 08:01 1 /opt/app\n"
      "00401000-00403000 rw-p 00001000 08:01 1 /opt/app\n"
      "00600000-00800000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000010000 ---p 00000000 00:00 0\n"
      "7f0000010000-7f0000020000 rw-p 00000000 00:00 0\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n");
  EXPECT_EQ(GetProcessPrivateKb(handle), 8u + 2048u + 64u);
}

TEST(GetProcessPrivateKb, TenThousandRegionsAreReadInOnePass) {
  FixtureProc proc;
  std::string maps;
  for (std::uint64_t i = 0; i < 10000; ++i) {
    // 4 KiB private, a 4 KiB gap, in turn with read-only file mappings that do not count.
    maps += fmt::format("{:x}-{:x} {} 00000000 00:00 {} {}\n", 0x10000000 + i * 0x2000, 0x10001000 + i * 0x2000,
                        i % 2 ? "r--p" : "rw-p", i % 2 ? 77 : 0, i % 2 ? "/opt/lib.so" : "");
  }
  proc.SetMaps(maps);
  const auto handle = OpenSelf(platform::PROCESS_QUERY_INFORMATION);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetProcessPrivateKb(handle), 5000u * 4);
  // A read of the file per region took minutes at this size.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Trees a broken or hostile machine may show: each read ends with an error or a clamped value.
TEST(HostileProcTree, EndsInAnErrorOrAClampedValue) {
  FixtureProc proc;
  const auto root = proc.root();
  const auto handle = OpenSelf(platform::PROCESS_QUERY_INFORMATION);
  platform::MemoryStatus status;

  // A meminfo beyond the read cap, and one that never ends.
  WriteText(root / "meminfo", "MemTotal: 1000 kB\n" + std::string(platform::kMaxProcFileBytes, ' '));
  EXPECT_FALSE(platform::GlobalMemoryStatusEx(status));
  std::filesystem::remove(root / "meminfo");
  std::filesystem::create_symlink("/dev/zero", root / "meminfo");
  EXPECT_FALSE(platform::GlobalMemoryStatusEx(status));
  std::filesystem::remove(root / "meminfo");
  // Figures past what bytes can hold are left out, not wrapped.
  WriteText(root / "meminfo", "MemTotal: 99999999999999999999999 kB\n");
  EXPECT_FALSE(platform::GlobalMemoryStatusEx(status));
  WriteText(root / "meminfo", "MemTotal: 1000 kB\nMemAvailable: -5 kB\nMemFree: 250 kB\nSwapTotal: 18014398509481983 kB\n"
                              "SwapFree: 18014398509481983 kB\n");
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(status));
  EXPECT_EQ(status.available_physical, 250u * 1024);
  EXPECT_EQ(status.memory_load, 75u);
  EXPECT_EQ(status.total_page_file, UINT64_MAX);

  // Maps lines with numbers out of range or out of order are left out.
  proc.SetMaps("1ffffffffffffffff-20000000000000000 rw-p 00000000 00:00 0\n"
               "00600000-00500000 rw-p 00000000 00:00 0\n"
               "00600000-00601000 rw-p 00000000 00:00 0\n"
               "00600800-00602000 rw-p 00000000 00:00 0\n"
               "-1-00400000 rw-p 00000000 00:00 0\n");
  EXPECT_EQ(GetProcessPrivateKb(handle), 4u);

  // A device tree with an attribute that never ends and one past the cap: the device is left out.
  const auto sys = testsupport::MakeTempDir("sys");
  testsupport::UseSettings({{"platform", {{"proc_root", root.string()}, {"sys_root", sys.string()}}}});
  const auto device = sys / "bus/pci/devices/0000:00:02.0";
  WriteText(device / "vendor", "0x8086\n");
  WriteText(device / "device", std::string(64 << 20, '1'));
  std::filesystem::create_symlink("/dev/zero", device / "class");
  const auto devices = platform::GetDisplayClassDevices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());

  // Process ids that do not fit, and one that would wrap to 1.
  for (const char* name : {"12345678901234567890", "4294967297", "-1", "0"}) {
    std::filesystem::create_directories(root / name);
    std::filesystem::create_symlink(KESTRUN_FIXTURE_PROGRAM, root / name / "exe");
  }
  const std::wstring program = platform::PathFileName(kFixture);
  EXPECT_EQ(platform::FindProcessesByName(program), std::vector<pid_t>{});

  // Process times that go backwards give no share below 0, and a share never above 100.
  std::uint64_t now = 1000;
  ProcessCpuSampler sampler(static_cast<std::uint32_t>(getpid()), [&] { return now; });
  proc.SetTimes(5000, 5000, 5000, 900, 900);
  ASSERT_EQ(sampler.Sample(), -1);
  proc.SetTimes(5100, 5100, 5100, 100, 100);
  now += 1000;
  EXPECT_EQ(sampler.Sample(), 0);
  proc.SetTimes(5110, 5110, 5110, 99999, 99999);
  now += 1000;
  EXPECT_EQ(sampler.Sample(), 100);
  // Ticks past what FILETIME units hold make the process unmeasurable.
  proc.SetTimes(5200, 5200, 5200, 18446744073709551615u, 0);
  now += 1000;
  EXPECT_EQ(sampler.Sample(), 100);  // the last share stays
}

TEST(GetProcessPrivateKb, ChildThatWritesMemoryGrowsByIt) {
  auto small = Start(L"\"" + kFixture + L"\" alloc 0");
  auto large = Start(L"\"" + kFixture + L"\" alloc 64");
  ASSERT_EQ(testing::ReadLine(small), "ready");
  ASSERT_EQ(testing::ReadLine(large), "ready");
  auto open = [](const platform::Process& p) {
    return std::move(*platform::OpenProcess(platform::PROCESS_QUERY_INFORMATION, p.id()).handle);
  };
  const std::uint64_t small_kb = GetProcessPrivateKb(open(small));
  const std::uint64_t large_kb = GetProcessPrivateKb(open(large));
  EXPECT_GE(large_kb, small_kb + 64 * 1024);
  EXPECT_LE(large_kb, small_kb + 66 * 1024);

  // A handle without query rights learns nothing.
  EXPECT_EQ(GetProcessPrivateKb(std::move(*platform::OpenProcess(platform::SYNCHRONIZE, large.id()).handle)), 0u);
  small.CloseInput();
  large.CloseInput();
  EXPECT_TRUE(small.Wait(5000));
  EXPECT_TRUE(large.Wait(5000));
}

}  // namespace
}  // namespace sysinfo
