/*
 * Runs code in a forked child whose thread traps its system calls, and returns their numbers
 * through a pipe. The child sets the SIGSYS handler and the filter between `prepare` and `body`;
 * each trapped number goes into a fixed array, and Report sends a count and then that many
 * numbers.
 */
#include "system_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "platform/safe_files.h"

namespace testsupport {
namespace {

constexpr int kMaxCalls = 64;
long g_calls[kMaxCalls];
volatile sig_atomic_t g_count = 0;
int g_report_fd = -1;

void Report() {
  const int count = g_count;
  [[maybe_unused]] ssize_t n = write(g_report_fd, &count, sizeof count);
  n = write(g_report_fd, g_calls, sizeof(long) * static_cast<size_t>(count));
}

void OnCaughtCall(int, siginfo_t* info, void*) {
  const int count = g_count;
  if (count < kMaxCalls) {
    g_calls[count] = info->si_syscall;
    g_count = count + 1;
  }
  // On the 64th trapped call (count 63) the array is full: the handler reports and ends the
  // process itself, which the parent sees as a clean exit.
  if (count + 1 >= kMaxCalls) {
    Report();
    syscall(SYS_exit_group, 0);
  }
}

bool WatchThisThread() {
  struct sigaction action {};
  action.sa_sigaction = OnCaughtCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // Set before the filter, so the first trapped call reaches OnCaughtCall rather than ending the
  // child.
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  // Any other architecture kills the process; the listed numbers jump to the final allow, and
  // every other call is trapped.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 10, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 9, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 7, 0),
      // The memory allocator's own calls.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mremap, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mprotect, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_brk, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // No-new-privileges must be set before an unprivileged process may install a filter, which then
  // covers only this thread.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

std::optional<std::vector<long>> SystemCallsOf(const std::function<void()>& prepare, const std::function<void()>& body) {
#if defined(__x86_64__)
  int report[2];
  if (pipe(report) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(report[0]);
    g_report_fd = report[1];
    prepare();
    if (!WatchThisThread()) _exit(1);
    body();
    Report();
    // The raw exit_group skips library exit handlers, whose calls would be trapped too.
    syscall(SYS_exit_group, 0);
  }
  // Closing the write end lets ReadAll see end of file if the child dies before reporting.
  close(report[1]);
  int count = -1;
  std::vector<long> calls;
  bool read_all = platform::ReadAll(report[0], &count, sizeof count) && count >= 0 && count <= kMaxCalls;
  if (read_all) {
    calls.resize(static_cast<size_t>(count));
    read_all = platform::ReadAll(report[0], calls.data(), sizeof(long) * calls.size());
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, or one that exited 1 because the filter failed, gives no result.
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return calls;
#else
  return std::nullopt;
#endif
}

}  // namespace testsupport
