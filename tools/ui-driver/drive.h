// Tests' side of tools/ui-driver: runs the client with the requests against a program's driver
// socket and collects its answers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace ui_driver {

// The longest run of the client: its own waits are bounded (see ui_driver.cpp), this bounds a
// client that hangs for another reason, well inside a test's time-out.
inline constexpr std::chrono::seconds kDriveLimit{150};

struct DriverRun {
  unsigned code = 999;  // the client's exit code: 0 when every answer had "ok": true; 999 when it did not end
  std::vector<nlohmann::json> answers;
  std::string errors;  // what the client said besides its answers: why it stopped early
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
  if (!started.process) {
    run.errors = "ui-driver did not start";
    return run;
  }
  std::string output;
  if (!testsupport::ReadToEnd(*started.process, std::chrono::steady_clock::now() + kDriveLimit, output)) {
    started.process->Terminate(999);
    run.errors += "ui-driver did not end within " + std::to_string(kDriveLimit.count()) + " s\n";
  }
  started.process->Wait(platform::kWaitInfinite);
  run.code = started.process->ExitCode();
  std::size_t start = 0, end;
  while ((end = output.find('\n', start)) != std::string::npos) {
    const std::string text = output.substr(start, end - start);
    start = end + 1;
    const auto answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_object()) {
      run.answers.push_back(answer);
    } else {
      run.errors += text + "\n";
    }
  }
  return run;
}

}  // namespace ui_driver
