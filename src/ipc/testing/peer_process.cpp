/*
 * Runs a peer program as a child process for tests and exchanges newline-ended lines with it over
 * two pipes joined to the child's standard input and output. ReadLine buffers incoming bytes in
 * pending_ and returns them one line at a time. The destructor closes the child's input, waits for
 * it, and kills it if it does not exit.
 */
#include "ipc/testing/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace ipc::testing {

PeerProcess::PeerProcess(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Both pipes are close-on-exec, so the child keeps only the two ends duplicated onto its
  // standard input and output.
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
  if (posix_spawn(&pid_, IPC_PEER_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends; if from_child[1] stayed open here, ReadLine would
  // never see end of file after the child exits.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // A write to a peer that has exited then fails with an error instead of ending the test process;
  // this setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  CloseInput();
  if (Wait(5000) == -1) {
    Kill();
    Wait(5000);
  }
  if (out_ >= 0) close(out_);
}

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
    // A timeout or failed poll loops back, and the deadline check above then ends the call with
    // none.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    // End of file or a read error gives none, and a last partial line without its newline stays in
    // pending_.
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
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int PeerProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PeerProcess::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

}  // namespace ipc::testing
