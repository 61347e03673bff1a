// Starting the devserver program in a test: its arguments, the ports it wrote, and its stop.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/broken_pipe_spawn_posix.h"

extern char** environ;

namespace devserver::testing {

class DevServerProgram {
 public:
  // Runs the program with `args` and a port file in `dir`; waits up to 5 s for the ports.
  DevServerProgram(const std::filesystem::path& dir, std::vector<std::string> args) {
    const std::string port_file = (dir / "ports.json").string();
    args.insert(args.begin(), {KESTRUN_DEVSERVER_BINARY, "--port-file", port_file});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const platform::BrokenPipeDefaultAttributes attributes;
    if (posix_spawn(&pid_, argv[0], nullptr, attributes.get(), argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ > 0 && i < 500 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::stringstream text;
    text << std::ifstream(port_file).rdbuf();
    ports = nlohmann::json::parse(text.str(), nullptr, false);
  }
  ~DevServerProgram() { Stop(); }

  // Sends SIGTERM and returns the exit status as waitpid gives it (-1 when it never started).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

  // Kills it at once (SIGKILL) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  nlohmann::json ports;  // {"http": port, "https": port, ...}; not an object when it did not start

 private:
  pid_t pid_ = 0;
};

}  // namespace devserver::testing
