// An installer run held at each of its writes to the machine's stores: the process is started under
// a seccomp filter that hands every pwrite64 and rename to this process before the kernel runs it,
// so the writing thread waits in that call until the test lets it go on, or kills the run there.
// The writes watched are those that make what an install leaves: the registry hives' files, the
// task-state databases, the shortcuts (".lnk" renamed into place), the install's records of what it
// set aside (component_swaps.txt and registry_roots.json renamed into place) and the component
// folders' exchanges and moves into place. Consecutive writes that make
// one change (the frames of one SQLite commit) are one unit; a kill before a unit's first write
// lands exactly between two changes, whatever the other threads do meanwhile.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/installer/sealed_run.h"

namespace installer::testing {

// A one-byte message with room for one descriptor, the way the filter's listener is handed over.
struct DescriptorMessage {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// One watched write, as the held thread was about to make it.
struct HeldWrite {
  std::string path;           // the file written, or a rename's new name
  bool rename = false;
  bool commit_frame = false;  // a SQLite WAL frame header that ends a transaction
  pid_t process = 0;          // the held run
};

// Groups held writes into units: a unit starts at a rename, at a write to another file than the
// last one, and at the first write after a WAL commit (its header, then its page) was written.
class WriteUnits {
 public:
  bool StartsUnit(const HeldWrite& write) {
    if (write.rename) {
      last_path_ = write.path;
      done_ = true;
      commit_pending_ = false;
      return true;
    }
    const bool same = write.path == last_path_;
    const bool starts = !same || done_;
    done_ = same && commit_pending_;
    commit_pending_ = write.commit_frame;
    last_path_ = write.path;
    return starts;
  }

 private:
  std::string last_path_;
  bool commit_pending_ = false;
  bool done_ = true;
};

// What the held run did: its exit code (-1 when killed or still running at the limit) and how many
// units it started.
struct HeldRunResult {
  int code = -1;
  int units = 0;
  bool killed = false;
};

// Runs `program` with `args` (standard error into `stderr_file`) and holds it at every watched write
// below `root`. `on_unit` is called with each unit's index and first write while the writing thread
// waits; it returns true to end the run there: `end_signal` goes to the program before that write. A
// SIGKILL ends the watch; any other signal is a stop the run is left to take while that write and
// every watched write after it stay held for good, until the run ends or `limit` passes.
inline HeldRunResult RunHeldAtWrites(const std::filesystem::path& program, std::vector<std::string> args,
                                     const std::filesystem::path& stderr_file, const std::filesystem::path& root,
                                     const std::function<bool(int, const HeldWrite&)>& on_unit,
                                     std::chrono::seconds limit = kWholeRunGuard, int end_signal = SIGKILL) {
  HeldRunResult result;
  // Made before the fork: the child only makes system calls until its exec. x86-64 system calls,
  // the machines the tests run on.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog fprog = {static_cast<unsigned short>(std::size(filter)), filter};
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
    const int listener =
        static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
    if (listener < 0) _exit(126);
    DescriptorMessage message;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&message.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &listener, sizeof(int));
    if (sendmsg(pair[1], &message.msg, 0) != 1) _exit(126);
    execve(argv[0], argv.data(), environ);  // the listener is close-on-exec
    _exit(127);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return result;
  }
  int listener = -1;
  {
    DescriptorMessage message;
    if (recvmsg(pair[0], &message.msg, MSG_CMSG_CLOEXEC) == 1) {
      if (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&message.msg); cmsg && cmsg->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&listener, CMSG_DATA(cmsg), sizeof(int));
      }
    }
    close(pair[0]);
  }
  const auto read_text = [](pid_t tid, std::uint64_t address) {
    char text[4096];
    struct iovec local = {text, sizeof text - 1};
    struct iovec remote = {reinterpret_cast<void*>(address), sizeof text - 1};
    const ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) return std::string();
    text[n] = '\0';
    return std::string(text);
  };
  const auto fd_path = [](pid_t tid, std::uint64_t fd) {
    const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string root_text = root.string() + "/";
  const auto watched_file = [&](const std::string& path) {
    if (path.rfind(root_text, 0) != 0) return false;
    return path.find("/registry/") != std::string::npos || path.find("install_states.db") != std::string::npos;
  };
  const auto ends_with = [](const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };

  WriteUnits units;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool holding = false;  // a stop was sent: watched writes are held for good
  bool exited = false;
  int status = 0;
  while (listener >= 0 && !result.killed) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    struct seccomp_notif request = {};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    const auto tid = static_cast<pid_t>(request.pid);
    const auto* a = request.data.args;
    HeldWrite write;
    write.process = pid;
    bool watched = false;
    if (request.data.nr == __NR_pwrite64) {
      write.path = fd_path(tid, a[0]);
      watched = watched_file(write.path);
      if (watched && a[2] == 24 && ends_with(write.path, "-wal")) {
        // A frame header: its second big-endian word is the database size after a commit, else 0.
        unsigned char header[24] = {};
        struct iovec local = {header, sizeof header};
        struct iovec remote = {reinterpret_cast<void*>(a[1]), sizeof header};
        if (process_vm_readv(tid, &local, 1, &remote, 1, 0) == 24) {
          write.commit_frame = header[4] || header[5] || header[6] || header[7];
        }
      }
    } else {
      const std::uint64_t new_name = request.data.nr == __NR_rename ? a[1] : a[3];
      const std::string old_name = read_text(tid, request.data.nr == __NR_rename ? a[0] : a[1]);
      write.path = read_text(tid, new_name);
      write.rename = true;
      const bool exchange = request.data.nr == __NR_renameat2 && (a[4] & RENAME_EXCHANGE) != 0;
      watched = ends_with(write.path, ".lnk") || ends_with(write.path, "component_swaps.txt") ||
                ends_with(write.path, "registry_roots.json") || exchange || ends_with(old_name, ".kestrun-new");
    }
    if (watched && holding) continue;
    if (watched && units.StartsUnit(write)) {
      if (on_unit(result.units++, write)) {
        kill(pid, end_signal);
        if (end_signal != SIGKILL) {
          holding = true;
          continue;
        }
        result.killed = true;
        break;
      }
    }
    struct seccomp_notif_resp response = {};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);  // fails only when the caller is gone
  }
  // With the listener closed a write still waiting fails; the run ends or is killed first.
  if (!exited) {
    if (!result.killed) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (listener >= 0) close(listener);
  result.code = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace installer::testing
