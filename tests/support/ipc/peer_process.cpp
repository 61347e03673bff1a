/*
 * Starts the ipc peer program as a child in one of three ways: through the platform layer
 * de-elevated, by fork and exec under another user's ids, or by posix_spawn. Each way turns the
 * child's standard input and output into pipes. WriteLine feeds the input, ReadLine cuts the
 * output into lines, and CloseInput ends the input, which is the signal that lets peer commands
 * waiting on their input exit. Wait reaps the child and keeps its status. The destructor closes
 * the input, waits, and kills the child after five seconds.
 */
#include "tests/support/ipc/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/broken_pipes.h"
#include "platform/paths.h"
#include "platform/text.h"

// Passed to the child so that it inherits this process's environment.
extern char** environ;

namespace ipc::testing {

namespace {

// Each argument is wrapped in double quotes and the results are joined by spaces; for example
// {"a", "b c"} becomes "a" "b c".
std::wstring QuotedCommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) line += (line.empty() ? L"\"" : L" \"") + platform::WidenUtf8(a) + L"\"";
  return line;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& args, const PeerAccount& account) {
  platform::IgnoreBrokenPipes();
  // With the platform start, started_ owns the pipes, and out_ is only borrowed from it.
  if (account.de_elevated) {
    std::vector<std::string> argv{platform::NarrowUtf8(platform::WindowsPathOf(IPC_PEER_PATH))};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::StartOptions options;
    options.command_line = QuotedCommandLine(argv);
    options.de_elevated = true;
    options.capture_output = true;
    options.input_pipe = true;
    platform::StartResult r = platform::StartProcess(options);
    if (!r.process) return;
    started_ = std::move(r.process);
    pid_ = started_->id();
    out_ = started_->OutputFd();
    return;
  }
  if (account.uid) {
    // Started by hand: the platform starts children only as the user.
    int to_child[2];
    int from_child[2];
    // Both pipes are close-on-exec. The dup2 copies onto descriptors 0 and 1 lose that flag, so
    // only standard input and output reach the exec'd peer.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      // Groups are dropped and the gid is set before setuid, because once the uid is dropped they
      // could not be changed. Status 126 marks a failed switch and 127 a failed execve.
      if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(*account.uid) != 0) _exit(126);
      std::vector<std::string> argv_strings{IPC_PEER_PATH};
      argv_strings.insert(argv_strings.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_strings) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(IPC_PEER_PATH, argv.data(), environ);
      _exit(127);
    }
    // The parent closes the child's ends so that closing in_ gives the child end of input, and the
    // child's exit gives ReadLine end of file.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    return;
  }
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<std::string> argv_strings{IPC_PEER_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // On a failed spawn pid_ is -1, so Wait returns status_ and Kill sends nothing.
  if (posix_spawn(&pid_, IPC_PEER_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

// Closing the input first lets a waiting peer exit by itself. It is killed only if it is still
// running after 5 s.
PeerProcess::~PeerProcess() {
  CloseInput();
  if (Wait(5000) == -1) {
    Kill();
    Wait(5000);
  }
  // When started_ exists, it owns out_.
  if (out_ >= 0 && !started_) close(out_);
}

// A buffered line is returned first. Otherwise the output is polled for the time left. On a
// timeout, a missing output or end of file the result is nullopt, and part of an unfinished line
// stays in pending_.
std::optional<std::string> PeerProcess::ReadLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, and the deadline check ends it.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void PeerProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
    // The peer has gone; its exit status tells the test.
  }
}

void PeerProcess::CloseInput() {
  if (started_) started_->CloseInput();
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Returns the exit code, or 128 plus the signal number (137 after SIGKILL), or -1 if the child is
// still running at the deadline. After the child is reaped, calls return the stored status.
int PeerProcess::Wait(int timeout_ms) {
  if (started_) {
    if (!started_->Wait(static_cast<unsigned>(timeout_ms))) return -1;
    return static_cast<int>(started_->ExitCode());
  }
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PeerProcess::Kill() {
  if (started_) {
    // Passes 128+SIGKILL, the code Wait reports for a POSIX child killed by SIGKILL.
    started_->Terminate(128 + SIGKILL);
  } else if (pid_ > 0) {
    kill(pid_, SIGKILL);
  }
}

}  // namespace ipc::testing
