// Other processes by id, as OpenProcess and its companions offer them: open a running process with
// the access asked for, read its image path and its times, wait for it and end it; and the
// machine's CPU times. Errors are Win32 codes: kErrorInvalidParameter (87) for an id with no
// process, kErrorAccessDenied (5) for another account's process when this one is not elevated, or
// for an operation the handle was not opened for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/win32_error.h"

namespace platform {

inline constexpr std::uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t PROCESS_ALL_ACCESS = 0x001FFFFF;

// Times as FILETIME values: 100-ns units, a point in time counted from 1601-01-01 UTC.
struct ProcessTimes {
  std::uint64_t creation = 0;
  std::uint64_t exit = 0;    // 0 while the process runs
  std::uint64_t kernel = 0;  // CPU time spent in the kernel, all threads
  std::uint64_t user = 0;    // CPU time spent in user mode, all threads
};

struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;  // includes the idle time, as on Windows
  std::uint64_t user = 0;
};

// An open handle to a process. It stays bound to the process it was opened for, even when the id
// is used again after that process ended. Move-only; closing it leaves the process running.
class ProcessHandle {
 public:
  ProcessHandle(pid_t pid, int pidfd, std::uint32_t access) : pid_(pid), pidfd_(pidfd), access_(access) {}
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t id() const { return pid_; }
  std::uint32_t access() const { return access_; }

  // QueryFullProcessImageNameW: the executable's Windows path.
  std::uint32_t QueryImagePath(std::wstring& path) const;
  // GetProcessTimes.
  std::uint32_t GetTimes(ProcessTimes& times) const;
  // WaitForSingleObject: signalled once the process has ended.
  WaitResult Wait(std::uint32_t timeout_ms) const;
  // TerminateProcess: ends the process at once. The exit code is not kept: the process is not
  // necessarily this one's child, so nobody here can read it back.
  std::uint32_t Terminate() const;

 private:
  bool Ended() const;
  void Close();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint32_t access_ = 0;
};

struct OpenProcessResult {
  std::optional<ProcessHandle> handle;
  std::uint32_t error = kErrorSuccess;
};

// OpenProcess. A non-elevated process opens only its own account's processes.
OpenProcessResult OpenProcess(std::uint32_t access, pid_t pid);

// GetCurrentProcessId: this process's own id.
pid_t GetCurrentProcessId();

// GetSystemTimes, summed over all processors; none when the host's counters cannot be read.
std::optional<SystemTimes> GetSystemTimes();

}  // namespace platform
