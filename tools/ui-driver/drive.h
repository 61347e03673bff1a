// Tests' side of tools/ui-driver: runs the client with the requests against a program's driver
// socket and collects its answers.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace ui_driver {

struct DriverRun {
  unsigned code = 999;  // the client's exit code: 0 when every answer had "ok": true
  std::vector<nlohmann::json> answers;
};

inline DriverRun Drive(const std::string& client, const std::string& socket, const std::vector<std::string>& requests) {
  std::wstring line = L"\"" + platform::WindowsPathOf(client) + L"\" \"" + platform::WidenUtf8(socket) + L"\"";
  for (const auto& r : requests) {
    std::string quoted;
    for (char c : r) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    line += L" \"" + platform::WidenUtf8(quoted) + L"\"";
  }
  platform::StartOptions options;
  options.command_line = line;
  options.capture_output = true;
  auto started = platform::StartProcess(options);
  DriverRun run;
  if (!started.process) return run;
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  started.process->Wait(platform::kWaitInfinite);
  run.code = started.process->ExitCode();
  std::size_t start = 0, end;
  while ((end = output.find('\n', start)) != std::string::npos) {
    run.answers.push_back(nlohmann::json::parse(output.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return run;
}

}  // namespace ui_driver
