#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/broken_pipe_spawn_posix.h"
#include "platform/code_files.h"
#include "platform/paths.h"
#include "platform/proc_fs.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/thread_start.h"

extern char** environ;

// A sanitizer build hands its runtime's options (suppressions, leak checks) to every child.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUN_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUN_SANITIZER_BUILD 1
#endif
#endif
#ifndef KESTRUN_SANITIZER_BUILD
#define KESTRUN_SANITIZER_BUILD 0
#endif

namespace platform {
namespace {

// Set in the environment of a de-elevated child: its token is the limited one.
constexpr const char* kLimitedTokenVariable = "KESTRUN_LIMITED_TOKEN";

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// A program that is no program, or a folder, is a bad executable as on Windows.
unsigned Win32ErrorOfStartErrno(int error) {
  if (error == ENOEXEC || error == EISDIR) return kErrorBadExeFormat;
  return Win32ErrorOfErrno(error, kErrorInvalidParameter);
}

// The host path of the program: Windows paths map through the drive table; a bare or relative name
// is taken relative to the current folder and never looked up on a search path. As on Windows, a
// name without extension that does not exist is tried with ".exe".
std::filesystem::path ProgramHostPath(const std::wstring& program) {
  std::filesystem::path host = HostPath(program);
  if (host.empty()) return host;
  std::error_code ec;
  // Relative to this process's folder, not to the child's working folder.
  host = std::filesystem::absolute(host, ec);
  if (ec) return {};
  if (!std::filesystem::exists(host, ec) && PathFileName(program).find(L'.') == std::wstring::npos) {
    auto with_exe = host;
    with_exe += ".exe";
    if (std::filesystem::exists(with_exe, ec)) return with_exe;
  }
  return host;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Children whose handles were closed while they ran: each gets a thread that collects it.
void HandToReaper(pid_t pid) {
  std::thread(WithSignalStack([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  })).detach();
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
};

// An ignored SIGPIPE would survive the exec: the programs we start get the default back.
void RestoreBrokenPipeDefault() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Child side: every descriptor above 2 (sockets, connections and files of this process's
// threads, whether opened close-on-exec or not) ends at the exec; the child gets its standard
// streams only. Marked rather than closed, so the pipe that reports a failed exec and a program
// started by its descriptor stay until the exec itself. Only async-signal-safe calls.
void CloseDescriptorsAtExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: each possible descriptor in turn.
  struct rlimit limit {};
  const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The account a de-elevated child drops to.
struct ChildAccount {
  uid_t uid;
  gid_t gid;
};

// What the child side of a start does, prepared before the fork (nothing in the child may allocate).
struct ChildPlan {
  const sigset_t* starter_mask = nullptr;  // the starting thread's mask; all are blocked over the fork
  const char* path = nullptr;  // the program by path, when `exec_fd` is not set
  int exec_fd = -1;            // the program by its checked descriptor
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  const ChildAccount* account = nullptr;
  pid_t starter = 0;  // the process the child is tied to, 0 for none
  bool supervise = false;
  int out_fd = -1;
  int in_fd = -1;
  bool null_input = false;
  bool null_output = false;
  int report = -1;
};

// Runs the program: from its descriptor when it has one. The descriptor is close-on-exec, which a
// script cannot run from (its interpreter opens it through /dev/fd), so a script gets it open.
void ExecProgram(const ChildPlan& plan) {
  if (plan.exec_fd < 0) {
    execve(plan.path, plan.argv, plan.envp);
    return;
  }
  execveat(plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  if (errno == ENOENT && fcntl(plan.exec_fd, F_SETFD, 0) == 0) {
    execveat(plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  }
}

// Closes every descriptor above 2 but `keep_a` and `keep_b` (-1: none).
void CloseDescriptorsBut(int keep_a, int keep_b) {
  const int low = std::min(keep_a, keep_b) >= 0 ? std::min(keep_a, keep_b) : std::max(keep_a, keep_b);
  const int high = std::max(keep_a, keep_b);
  unsigned from = 3;
  for (const int keep : {low, high}) {
    if (keep < 0 || static_cast<unsigned>(keep) < from) continue;
    if (static_cast<unsigned>(keep) > from) close_range(from, static_cast<unsigned>(keep) - 1, 0);
    from = static_cast<unsigned>(keep) + 1;
  }
  close_range(from, ~0U, 0);
}

// The parent process id in /proc/<pid>/stat, -1 when it cannot be read. Only system calls: it runs in
// the supervisor, a fork of a threaded process.
pid_t ParentOf(const char* pid) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = pid; *c && at < sizeof path - 8; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses; the last ')' ends it.
  ssize_t close_paren = n - 1;
  while (close_paren > 0 && text[close_paren] != ')') --close_paren;
  ssize_t i = close_paren + 4;  // past ") S "
  if (close_paren <= 0 || i >= n) return -1;
  pid_t parent = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) parent = parent * 10 + (text[i] - '0');
  return parent;
}

// Ends every process below the supervisor. It is the subreaper of the tree, so each process whose
// parent ends becomes its child: killing its children until it has none reaches every descendant,
// whatever process group or session they moved to.
void EndTree() {
  const pid_t self = getpid();
  for (;;) {
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0) {
      char entries[4096];
      for (long n; (n = syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
          at += entry->d_reclen;
          if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
          if (ParentOf(entry->d_name) != self) continue;
          pid_t child = 0;
          for (const char* c = entry->d_name; *c; ++c) child = child * 10 + (*c - '0');
          kill(child, SIGKILL);
        }
      }
      close(proc);
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return;
    const struct timespec pause {0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

// The process between the starter and a program tied to it: it starts the program and reaps what
// the program leaves, and ends the program's whole tree when the starter ends (its parent-death
// signal, which needs no code of the starter's) or asks it to (SIGTERM: Process::Terminate). When
// the program ends by itself, the supervisor ends with its code and leaves what the program started
// running.
[[noreturn]] void Supervise(const ChildPlan& plan) {
  int error = 0;
  // Its signals are taken synchronously (sigwaitinfo), never by a handler: held blocked, with the
  // default disposition, so that none of them is discarded.
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&held, signal);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigaction(signal, &reset, nullptr);
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) error = errno;
  if (!error && getppid() != plan.starter) _exit(127);
  const pid_t supervisor = getpid();
  const pid_t program = error ? -1 : fork();
  if (program == 0) {
    // Tied to the supervisor, which never ends before it but when it is killed itself.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (!error && getppid() != supervisor) _exit(127);
    if (!error && plan.dir && chdir(plan.dir) != 0) error = errno;
    if (!error) {
      RestoreBrokenPipeDefault();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ExecProgram(plan);
      error = errno;
    }
    (void)!write(plan.report, &error, sizeof error);
    _exit(127);
  }
  if (program < 0) {
    if (!error) error = errno;
    (void)!write(plan.report, &error, sizeof error);
    _exit(127);
  }
  close(plan.report);
  if (plan.exec_fd >= 0) close(plan.exec_fd);
  for (;;) {
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == program) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    siginfo_t info;
    const int signal = sigwaitinfo(&held, &info);
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
      EndTree();
      _exit(128 + SIGKILL);
    }
  }
}

// Every signal back to its default action: an ignored one would survive the exec. Run with all
// signals blocked, so no handler of the starter's runs in the child meanwhile.
void ResetSignalActions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    // The C library's own signals refuse the call and keep their action: none survives the exec.
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &action, nullptr);
  }
}

// The child's step into the sandbox user's account, which is the one place a process of that account
// is started from root's. It takes nothing of root's but what the plan gives it:
// - a session and process group of its own and no controlling terminal, so it can neither push
//   input into the administrator's terminal (TIOCSTI) nor read it, nor be signalled with root's group;
// - no descriptor but its standard streams (the caller closed the others before);
// - every signal at its default action (ResetSignalActions) and, at the exec, none blocked;
// - no capability: none in its bounding or ambient sets, and none held once it is the user's
//   (whatever securebits said), and no new rights through an exec (no_new_privs: set-user-id and
//   file capabilities do not apply);
// - a session keyring of its own, not root's one, which whoever holds may use;
// - umask 022, the usual one of a login, whatever root's is;
// - "/" as its working folder unless one is asked for, not root's;
// - the environment of the account (UserEnvironment).
// What it shares with root's process on purpose: the resource limits (a bound, never a right; the
// account's own login limits come from a login, which this is not), the namespaces (the user's
// programs see the same machine, its display and network), the scheduling priority and cgroup. The
// parent-death signal is set for a child tied to its starter only (after the account change, which
// clears it); any other child outlives the installer, as a program the user opens should.
// Only async-signal-safe calls: 0, or the errno of the step that failed.
int EnterUserAccount(const ChildAccount& account) {
  if (setsid() < 0) return errno;
  for (unsigned long capability = 0; prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0; ++capability) {
  }
  if (errno != EINVAL) return errno;  // EINVAL: past the last capability the kernel knows
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return errno;
  // A kernel without keys (or a filter that refuses the call) leaves no keyring to reach either.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM) return errno;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  umask(022);
  return 0;
}

// Child side of a start that needs more than posix_spawn offers: the standard streams, the drop to
// the configured account, the tie to the starter, the working folder, then exec (or the supervisor
// of a tied program). Only async-signal-safe calls; a failure is written to `report` as errno.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  int error = 0;
  if (plan.account) ResetSignalActions();
  const auto from_null = [&error](int target, int flags) {
    const int null_fd = open("/dev/null", flags | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, target) < 0) error = errno;
  };
  if (plan.null_input) from_null(0, O_RDONLY);
  if (!error && plan.in_fd >= 0 && dup2(plan.in_fd, 0) < 0) error = errno;
  if (!error && plan.out_fd >= 0 && (dup2(plan.out_fd, 1) < 0 || dup2(plan.out_fd, 2) < 0)) error = errno;
  if (!error && plan.null_output) {
    from_null(1, O_WRONLY);
    if (!error && dup2(1, 2) < 0) error = errno;
  }
  if (!error && plan.supervise) {
    CloseDescriptorsBut(plan.report, plan.exec_fd);
  } else if (!error && plan.account) {
    CloseDescriptorsAtExec();
  }
  if (!error && plan.account) error = EnterUserAccount(*plan.account);
  if (!error && plan.supervise) Supervise(plan);
  // After the account change, which would clear it. A starter that is already gone leaves a child
  // that must not run.
  if (!error && plan.starter > 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (!error && getppid() != plan.starter) _exit(127);
  }
  if (!error && plan.dir && chdir(plan.dir) != 0) error = errno;
  if (!error) {
    RestoreBrokenPipeDefault();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, plan.account ? &none : plan.starter_mask, nullptr);
    ExecProgram(plan);
    error = errno;
  }
  (void)!write(plan.report, &error, sizeof error);
  _exit(127);
}

// The environment of a child that runs as the sandbox user: the account's own HOME, USER, LOGNAME and
// SHELL, a default PATH, the session it shows on, the sandbox it belongs to and the limited token's
// mark; nothing else of this process's (an administrator's secrets, agent sockets, home).
std::vector<std::string> UserEnvironment(uid_t uid) {
  std::vector<std::string> env;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  const std::string name = found ? found->pw_name : std::to_string(uid);
  env.push_back("HOME=" + std::string(found && *found->pw_dir ? found->pw_dir : "/"));
  env.push_back("USER=" + name);
  env.push_back("LOGNAME=" + name);
  env.push_back("SHELL=" + std::string(found && *found->pw_shell ? found->pw_shell : "/bin/sh"));
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.push_back("KESTRUN_ROOT=" + SandboxRoot().string());
  env.push_back(std::string(kLimitedTokenVariable) + "=1");
  // Names of the display, the desktop and the language; files only when they are the user's.
  const auto owned_by_user = [uid](const char* path) {
    struct stat st {};
    return path[0] == '/' && stat(path, &st) == 0 && st.st_uid == uid;
  };
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    const char* value = *e + std::min(entry.size(), key.size() + 1);
    const bool passed = key == "KESTRUN_SETTINGS" || key == "DISPLAY" || key == "WAYLAND_DISPLAY" ||
                        key == "DBUS_SESSION_BUS_ADDRESS" || key == "XDG_SESSION_TYPE" ||
                        key == "XDG_CURRENT_DESKTOP" || key == "LANG" || key == "LANGUAGE" || key.starts_with("LC_") ||
                        ((key == "XDG_RUNTIME_DIR" || key == "XAUTHORITY") && owned_by_user(value)) ||
                        (KESTRUN_SANITIZER_BUILD && key.ends_with("SAN_OPTIONS"));
    if (passed) env.emplace_back(entry);
  }
  return env;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  size_t i = 0;
  // The program name: no escapes, quotes only group.
  std::wstring program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (c == L'"') {
      quoted = !quoted;
    } else if (IsBlank(c) && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    quoted = false;
    for (; i < line.size(); ++i) {
      const wchar_t c = line[i];
      if (c == L'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == L'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg += L'"';
            continue;  // the quote is taken; the loop's ++i moves past it
          }
        } else {
          arg.append(n, L'\\');
        }
        --i;  // look at the character after the backslashes again
      } else if (c == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else if (IsBlank(c) && !quoted) {
        break;
      } else {
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    input_fd_ = std::exchange(other.input_fd_, -1);
    supervisor_ = other.supervisor_;
    ended_ = other.ended_;
    exit_code_ = other.exit_code_;
    terminated_with_ = other.terminated_with_;
  }
  return *this;
}

Process::~Process() { Close(); }

void Process::CloseInput() { CloseFd(input_fd_); }

void Process::Close() {
  CloseFd(output_fd_);
  CloseFd(input_fd_);
  if (pid_ > 0 && !ended_ && !Reap(false)) HandToReaper(pid_);
  pid_ = -1;
}

bool Process::Reap(bool block) {
  if (ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) {
    exit_code_ = terminated_with_.value_or(kStillActive);
  } else if (terminated_with_) {
    exit_code_ = *terminated_with_;
  } else if (WIFEXITED(status)) {
    exit_code_ = static_cast<unsigned>(WEXITSTATUS(status));
  } else {
    exit_code_ = 128u + static_cast<unsigned>(WTERMSIG(status));
  }
  return true;
}

bool Process::Wait(unsigned timeout_ms) {
  if (pid_ <= 0) return true;
  if (timeout_ms == kWaitInfinite) return Reap(true);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto step = std::chrono::microseconds(200);
  for (;;) {
    if (Reap(false)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::microseconds(10000));
  }
}

unsigned Process::ExitCode() {
  if (pid_ <= 0) return kStillActive;
  Reap(false);
  return ended_ ? exit_code_ : kStillActive;
}

void Process::Terminate(unsigned exit_code) {
  if (pid_ <= 0 || Reap(false)) return;
  terminated_with_ = exit_code;
  kill(pid_, supervisor_ ? SIGTERM : SIGKILL);
  Reap(true);
}

namespace {
// The program an elevated process runs as root: reached as OpenCodeFile reaches code, so only a file
// that root alone can have changed, in folders only root can change, runs, and from the descriptor
// that was checked. `given` is a descriptor the caller checked itself: it must be that same file.
StartResult OpenProgramForRoot(const std::filesystem::path& host, int given, UniqueFd& program) {
  const std::wstring windows = WindowsPathOf(host);
  std::string why = "it is on no drive";
  if (!windows.empty()) program = OpenCodeFile(windows, why);
  struct stat checked {};
  struct stat caller {};
  if (program && given >= 0 &&
      (fstat(program.get(), &checked) != 0 || fstat(given, &caller) != 0 || checked.st_dev != caller.st_dev ||
       checked.st_ino != caller.st_ino)) {
    program.reset();
    why = "it is not the file its caller checked";
  }
  if (program) return {};
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return {std::nullopt, Win32ErrorOfStartErrno(errno)};
  }
  return {std::nullopt, kErrorAccessDenied, "not started with root's rights: " + host.string() + ": " + why};
}

// Starts the plan's program by fork and ExecChild, for what posix_spawn cannot do: another account,
// a checked descriptor, a supervisor. The child reports a failed start through a pipe. 0 with the
// child's id, or the Win32 error.
unsigned ForkChild(const StartOptions& options, bool drop_account, ChildPlan plan, pid_t& pid) {
  std::optional<ChildAccount> account;
  std::vector<std::string> user_environment;
  std::vector<char*> envp;
  if (drop_account) {
    const SandboxUserAccount user = SandboxUser();
    account = ChildAccount{user.uid, user.gid};
    user_environment = UserEnvironment(user.uid);
    for (auto& e : user_environment) envp.push_back(e.data());
  } else {
    for (char** e = environ; *e; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  Pipe report;
  if (!report.Open()) return kErrorNotEnoughMemory;
  plan.envp = envp.data();
  plan.account = account ? &*account : nullptr;
  plan.starter = options.ends_with_starter ? getpid() : 0;
  plan.supervise = options.ends_with_starter;
  // A child of another account reads and writes no stream of this process's.
  plan.null_input = options.null_input || (drop_account && plan.in_fd < 0);
  plan.null_output = drop_account && plan.out_fd < 0;
  plan.report = report.write;
  // Not root's working folder: one of its own or the root of the host.
  if (drop_account && !plan.dir) plan.dir = "/";
  sigset_t all;
  sigset_t starter_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &starter_mask);
  plan.starter_mask = &starter_mask;
  pid = fork();
  const int fork_error = errno;
  if (pid == 0) ExecChild(plan);
  pthread_sigmask(SIG_SETMASK, &starter_mask, nullptr);
  if (pid < 0) return Win32ErrorOfStartErrno(fork_error);
  CloseFd(report.write);
  int error = 0;
  ssize_t n;
  do {
    n = read(report.read, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    waitpid(pid, &status, 0);
    return Win32ErrorOfStartErrno(error);
  }
  return 0;
}

// Starts the plan's program by path with posix_spawn, in this process's account and environment.
// 0 with the child's id, or the Win32 error.
unsigned SpawnChild(const StartOptions& options, const ChildPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.null_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (plan.in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, plan.in_fd, 0);
  if (plan.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, plan.out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, plan.out_fd, 2);
  }
  if (plan.dir) posix_spawn_file_actions_addchdir_np(&actions, plan.dir);
  // As RestoreBrokenPipeDefault does for a start by fork.
  const BrokenPipeDefaultAttributes attributes;
  const int error = posix_spawn(&pid, plan.path, &actions, attributes.get(), plan.argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return error != 0 ? Win32ErrorOfStartErrno(error) : 0;
}

}  // namespace

StartResult StartProcess(const StartOptions& options) {
  std::vector<std::wstring> args = options.argv.empty() ? SplitCommandLine(options.command_line) : options.argv;
  const std::wstring program = options.application.empty() ? args.front() : options.application;
  if (program.empty()) return {std::nullopt, kErrorFileNotFound};
  if (args.front().empty()) args.front() = program;
  const bool root = geteuid() == 0;
  const bool drop_account = options.de_elevated && root;
  // A program checked by its descriptor runs from that descriptor: whatever is at its name now.
  std::filesystem::path host = options.program_fd >= 0 && (!root || drop_account)
                                   ? std::filesystem::path("/proc/self/fd/" + std::to_string(options.program_fd))
                                   : ProgramHostPath(program);
  if (host.empty()) return {std::nullopt, HostPathError(program)};
  UniqueFd checked;
  if (root && !drop_account) {
    if (StartResult refused = OpenProgramForRoot(host, options.program_fd, checked); !checked) return refused;
  }
  std::string dir;
  if (!options.working_directory.empty()) {
    dir = HostPath(options.working_directory).string();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return {std::nullopt, kErrorDirectory};
  }

  std::vector<std::string> narrow;
  narrow.reserve(args.size());
  for (const auto& a : args) narrow.push_back(NarrowUtf8(a));
  std::vector<char*> argv;
  for (auto& a : narrow) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe output;
  if (options.capture_output && !output.Open()) return {std::nullopt, kErrorNotEnoughMemory};
  Pipe input;
  if (options.input_pipe && !input.Open()) return {std::nullopt, kErrorNotEnoughMemory};

  ChildPlan plan;
  plan.path = host.c_str();
  plan.exec_fd = drop_account ? options.program_fd : checked.get();
  plan.argv = argv.data();
  plan.dir = dir.empty() ? nullptr : dir.c_str();
  plan.out_fd = output.write;
  plan.in_fd = options.standard_input >= 0 ? options.standard_input : input.read;
  pid_t pid = -1;
  const unsigned error = checked || drop_account || options.ends_with_starter
                             ? ForkChild(options, drop_account, plan, pid)
                             : SpawnChild(options, plan, pid);
  if (error != 0) return {std::nullopt, error};
  CloseFd(output.write);
  CloseFd(input.read);
  return {Process(pid, std::exchange(output.read, -1), std::exchange(input.write, -1), options.ends_with_starter), 0};
}

namespace {
// The scheme of a URL ("https" of "https://..."), empty when `text` is no URL. A drive letter is no
// scheme: a scheme has at least two characters.
std::wstring UrlScheme(std::wstring_view text) {
  const size_t colon = text.find(L':');
  if (colon == std::wstring_view::npos || colon < 2 || !std::iswalpha(static_cast<wint_t>(text[0]))) return {};
  std::wstring scheme;
  for (const wchar_t c : text.substr(0, colon)) {
    const bool ascii_alnum = c < 0x80 && std::iswalnum(static_cast<wint_t>(c));
    if (!ascii_alnum && c != L'+' && c != L'-' && c != L'.') return {};
    scheme.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
  }
  return scheme;
}

StartResult OpenUrl(std::wstring_view url) {
  const std::string opener = PlatformSettings().url_opener;
  StartOptions options;
  options.application = WindowsPathOf(opener);
  options.argv = {WidenUtf8(opener), std::wstring(url)};
  options.null_input = true;
  options.de_elevated = IsElevated();
  return StartProcess(options);
}
}  // namespace

StartResult ShellOpen(std::wstring_view file, std::wstring_view parameters, std::wstring_view working_directory) {
  if (const std::wstring scheme = UrlScheme(file); !scheme.empty()) {
    if (scheme == L"http" || scheme == L"https") return OpenUrl(file);
    return {std::nullopt, kErrorNoAssociation};
  }
  const std::wstring program(file);
  const auto host = ProgramHostPath(program);
  std::error_code ec;
  const auto status = std::filesystem::status(host, ec);
  if (std::filesystem::is_directory(status)) return {std::nullopt, kErrorNoAssociation};
  StartOptions options;
  if (std::filesystem::is_regular_file(status) &&
      (status.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) {
    // A document opens with its extension's command; the parameters are for programs only. The
    // command may be the user's own (HKCU's classes come first): it runs as the user.
    std::optional<std::vector<std::wstring>> command = AssociatedOpenCommand(program);
    if (!command) return {std::nullopt, kErrorNoAssociation};
    options.argv = std::move(*command);
    options.working_directory = working_directory;
    options.de_elevated = IsElevated();
    return StartProcess(options);
  }
  options.application = program;
  options.command_line = L"\"" + program + L"\" " + std::wstring(parameters);
  options.working_directory = working_directory;
  return StartProcess(options);
}

namespace {
// The environment of a process as the kernel shows it; an empty one while the process is between
// its new executable and its new environment (the kernel shows the executable first, and the
// address of the environment as 0 until it is placed) is waited for, a short while.
std::optional<std::string> SettledEnvironment(const std::string& pid) {
  constexpr int kEnvStartField = 47;  // field 50 of the kernel's numbering
  for (int attempt = 0;; ++attempt) {
    auto environment = ReadProcFile(pid + "/environ");
    if (!environment || !environment->empty()) return environment;
    const auto stat = ReadProcStatFields(pid);
    if (!stat || stat->size() <= kEnvStartField || (*stat)[kEnvStartField] != "0" || attempt == 2000) return environment;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Whether a process belongs to this sandbox, the machine it stands for. A process whose environment
// cannot be read (another account's, a fixture tree's) counts as one of its own.
bool InThisSandbox(const std::string& pid) {
  const auto environment = SettledEnvironment(pid);
  if (!environment) return true;
  const auto variable = [&](const char* name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + "=";
    for (std::size_t at = 0; at < environment->size();) {
      const std::size_t end = std::min(environment->find('\0', at), environment->size());
      if (environment->compare(at, prefix.size(), prefix) == 0) return environment->substr(at + prefix.size(), end - at - prefix.size());
      at = end + 1;
    }
    return std::nullopt;
  };
  return ResolveSandboxRoot(variable).lexically_normal() == SandboxRoot().lexically_normal();
}
}  // namespace

std::vector<pid_t> FindProcessesByName(std::wstring_view exe_name) {
  std::vector<pid_t> found;
  const auto fold = [](std::wstring_view s) {
    std::wstring out(s);
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
  };
  const std::wstring wanted = fold(exe_name);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ProcPath(), ec)) {
    const std::string name = entry.path().filename().string();
    const auto pid = ParseProcNumber(name, 10, std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0) continue;
    const auto target = ReadProcLink(name + "/exe");
    if (!target) continue;
    if (fold(WidenUtf8(target->filename().string())) == wanted && InThisSandbox(name)) {
      found.push_back(static_cast<pid_t>(*pid));
    }
  }
  return found;
}

std::wstring OwnExecutablePath() {
  const auto self = ReadOwnProcLink("exe");
  return self ? WindowsPathOf(*self) : std::wstring();
}

std::vector<std::wstring> OwnArguments() {
  // Programs are started from an argv already split by the Windows rules, so the arguments read
  // back need no second split.
  const std::string raw = ReadOwnProcFile("cmdline").value_or(std::string());
  std::vector<std::wstring> args;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    args.push_back(WidenUtf8(std::string_view(raw).substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

void OverlaySettings(const nlohmann::json& j, ProcessSettings& s) {
  Overlay(j, "elevated", s.elevated);
}

namespace {
[[maybe_unused]] const bool kSectionChecked = RegisterSettingsSection<ProcessSettings>("processes");
}  // namespace

bool IsElevated() {
  const auto settings = LoadSettings<ProcessSettings>("processes");
  if (settings.elevated) return *settings.elevated;
  const char* limited = std::getenv(kLimitedTokenVariable);
  return geteuid() == 0 && !(limited && *limited);
}

}  // namespace platform
