/*
 * Models Windows process handles on Linux with pidfds. OpenProcess opens a pidfd for the id, then,
 * unless this process is elevated, compares the owner of the process's folder with this process's
 * effective uid. Each handle method first checks the access mask, then reads the process file
 * system, and uses the pidfd to tell whether the process has ended, so an id taken by a new
 * process cannot answer for the old one. Times come from clock ticks in the stat files, turned
 * into FILETIME units through the tick rate and the boot time. Wait polls the pidfd, and Terminate
 * signals through it.
 */
#include "platform/process_by_id.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/proc_fs.h"
#include "platform/processes.h"

namespace platform {
namespace {

// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ull;
// FILETIME counts in 100-ns units: 10^7 of them per second.
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// Any one of the wanted bits is enough, so either query right grants the query methods.
bool Allows(std::uint32_t access, std::uint32_t wanted) { return (access & wanted) != 0; }

std::uint64_t UnitsPerTick() {
  // Read once. At 100 ticks per second, one tick is 100000 units.
  static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return kFileTimeUnitsPerSecond / ticks_per_second;
}

std::uint64_t TicksToFileTimeUnits(std::uint64_t ticks) { return ticks * UnitsPerTick(); }

// A count of clock ticks from these files; none past what FILETIME units can hold.
std::optional<std::uint64_t> Ticks(std::string_view text) { return ParseProcNumber(text, 10, UINT64_MAX / 8 / UnitsPerTick()); }

std::uint64_t FileTimeOf(std::chrono::system_clock::time_point when) {
  const auto units = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      when.time_since_epoch());
  // Counts 100-ns units since 1970, then adds the epoch offset: 1970-01-01 itself gives
  // 116444736000000000.
  return static_cast<std::uint64_t>(units.count()) + kEpochDifferenceSeconds * kFileTimeUnitsPerSecond;
}

std::optional<std::vector<std::string>> StatFields(pid_t pid) { return ReadProcStatFields(std::to_string(pid)); }

std::optional<std::uint64_t> BootTimeSeconds() {
  const auto text = ReadProcFile("stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters "btime ", and what follows is boot time in seconds since 1970.
    if (line.starts_with("btime ")) return ParseProcNumber(std::string_view(line).substr(6), 10, UINT32_MAX);
  }
  return std::nullopt;
}

}  // namespace

// Delegates to the move assignment; the fields start at -1, so Close there does nothing.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // This handle's own pidfd is released first. The source is left with -1, so its destructor
    // closes nothing.
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    access_ = std::exchange(other.access_, 0);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { Close(); }

void ProcessHandle::Close() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

bool ProcessHandle::Ended() const {
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd becomes readable once its process has ended; the zero timeout makes this a check, not
  // a wait.
  return poll(&p, 1, 0) > 0;
}

std::uint32_t ProcessHandle::QueryImagePath(std::wstring& path) const {
  if (!Allows(access_, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) return kErrorAccessDenied;
  const auto host = ReadProcLink(std::to_string(pid_) + "/exe");
  // Checked after the read: an id used again by a new process must not answer for the old one.
  if (!host || Ended()) return Ended() ? kErrorInvalidParameter : kErrorAccessDenied;
  path = WindowsPathOf(*host);
  // An executable with no Windows path, outside every drive, gives kErrorPathNotFound.
  return path.empty() ? kErrorPathNotFound : kErrorSuccess;
}

std::uint32_t ProcessHandle::GetTimes(ProcessTimes& times) const {
  if (!Allows(access_, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) return kErrorAccessDenied;
  const auto fields = StatFields(pid_);
  const auto boot = BootTimeSeconds();
  // Taken after the reads, so a process that ended while they ran is seen as ended.
  const bool ended = Ended();
  // An ended process keeps its entry only until its parent collects it.
  if (!fields || fields->size() < 20 || !boot) return ended ? kErrorInvalidParameter : kErrorAccessDenied;
  // With the state at index 0, indexes 11, 12 and 19 are the kernel's fields 14 (user), 15
  // (system) and 22 (start ticks after boot).
  const auto user = Ticks((*fields)[11]), kernel = Ticks((*fields)[12]), start = Ticks((*fields)[19]);
  if (!user || !kernel || !start) return kErrorInvalidParameter;
  times.user = TicksToFileTimeUnits(*user);
  times.kernel = TicksToFileTimeUnits(*kernel);
  // With boot at 1000 s and a start of 250 ticks at 100 Hz: (11644474600 * 10^7) + 25000000 =
  // 116444746025000000.
  times.creation = (*boot + kEpochDifferenceSeconds) * kFileTimeUnitsPerSecond + TicksToFileTimeUnits(*start);
  // No exit time is recorded, so an ended process is given the time of this call.
  times.exit = ended ? FileTimeOf(std::chrono::system_clock::now()) : 0;
  return kErrorSuccess;
}

WaitResult ProcessHandle::Wait(std::uint32_t timeout_ms) const {
  if (!Allows(access_, SYNCHRONIZE)) return WaitResult::kFailed;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Recomputed on each pass, so a poll interrupted by a signal waits only for the time left.
      // The clamp keeps the value within poll's int and never negative.
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{pidfd_, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r > 0) return WaitResult::kSignaled;
    if (r == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

std::uint32_t ProcessHandle::Terminate() const {
  if (!Allows(access_, PROCESS_TERMINATE)) return kErrorAccessDenied;
  // Signalled through the pidfd, so the signal reaches only the process this handle was opened
  // for, never a later one with the same id.
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) return kErrorSuccess;
  // Ending a process that has already ended is refused on Windows as well.
  return kErrorAccessDenied;
}

OpenProcessResult OpenProcess(std::uint32_t access, pid_t pid) {
  if (pid <= 0) return {std::nullopt, kErrorInvalidParameter};
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no process has this id; any other failure is reported as access denied.
  if (pidfd < 0) return {std::nullopt, errno == ESRCH ? kErrorInvalidParameter : kErrorAccessDenied};
  // Wrapped at once, so every refusal below closes the pidfd.
  ProcessHandle handle(pid, pidfd, access);
  struct stat st {};
  if (stat(ProcPath(std::to_string(pid)).c_str(), &st) != 0) return {std::nullopt, kErrorInvalidParameter};
  // The owner of the process's folder stands for the process's account.
  if (!IsElevated() && st.st_uid != geteuid()) return {std::nullopt, kErrorAccessDenied};
  return {std::move(handle), kErrorSuccess};
}

std::optional<SystemTimes> GetSystemTimes() {
  const auto text = ReadProcFile("stat");
  if (!text || !text->starts_with("cpu ")) return std::nullopt;
  // Only the first line is parsed: the sum over all CPUs, after its "cpu " label.
  std::istringstream in(text->substr(4, text->find('\n') - 4));
  // user nice system idle iowait irq softirq steal ...
  std::uint64_t v[7] = {};
  // Seven fields are required, and a missing or non-numeric one fails the whole call.
  for (auto& value : v) {
    std::string field;
    const auto ticks = (in >> field) ? Ticks(field) : std::nullopt;
    if (!ticks) return std::nullopt;
    value = *ticks;
  }
  SystemTimes times;
  times.idle = TicksToFileTimeUnits(v[3] + v[4]);
  // Idle holds idle plus iowait, and kernel adds system, irq and softirq to it; user takes user
  // plus nice, and steal is left out.
  times.kernel = TicksToFileTimeUnits(v[2] + v[5] + v[6]) + times.idle;
  times.user = TicksToFileTimeUnits(v[0] + v[1]);
  return times;
}

pid_t GetCurrentProcessId() { return getpid(); }

}  // namespace platform
