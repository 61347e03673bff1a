// Helpers of the probe tests: fixture trees, child processes and their output.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/processes.h"

namespace sysinfo::testing {

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything the child writes until it closes its output.
inline std::string ReadOutput(platform::Process& process) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(process.OutputFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// One line of the child's output, without its newline.
inline std::string ReadLine(platform::Process& process) {
  std::string line;
  char c;
  while (read(process.OutputFd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

inline platform::Process Start(const std::wstring& command_line, bool de_elevated = false) {
  platform::StartOptions options;
  options.command_line = command_line;
  options.capture_output = true;
  options.input_pipe = true;
  options.de_elevated = de_elevated;
  auto started = platform::StartProcess(options);
  if (!started.process) throw std::runtime_error("start failed: " + std::to_string(started.error));
  return std::move(*started.process);
}

}  // namespace sysinfo::testing
