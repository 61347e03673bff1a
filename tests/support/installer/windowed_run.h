// The windowed installer run as a real process under Xvfb and driven through its driver socket by
// tools/ui-driver; each scenario keeps its screenshots in build/artifacts/ui/<scenario>/<process id>/.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/installer/sealed_run.h"
#include "tests/support/xvfb_server.h"
#include "tools/ui-driver/drive.h"

namespace installer::testing {

inline constexpr const char* kMain = "kestrun_install";
inline constexpr const char* kBox = "kestrun_install_messagebox";

inline json Op(const char* op, const char* window_class, const char* control = nullptr) {
  json request = {{"op", op}, {"class", window_class}};
  if (control) request["control"] = control;
  return request;
}

// The last lines of the installers' shared log.
inline std::string LogTail(std::size_t lines = 40) {
  const std::string log = WholeLog();
  std::size_t at = log.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at + 1);
}

// Requests to an installer's driver socket. A run that did not end well prints why the client
// stopped and where the installers' log had got to, so a stall names its place.
inline ui_driver::DriverRun DriveInstaller(const std::string& socket, const std::vector<std::string>& requests) {
  ui_driver::DriverRun run = ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, socket, requests);
  if (run.code != 0) {
    std::printf("ui-driver ended with %u after %zu answers\n%sthe installers' log ends:\n%s\n", run.code,
                run.answers.size(), run.errors.c_str(), LogTail().c_str());
  }
  return run;
}

// One scenario's driving: requests to the installer's driver socket, screenshots into its folder
// (one per test process, so that copies of a test running at once never write the same file).
class Scenario {
 public:
  Scenario(std::string socket, const std::string& name)
      : socket_(std::move(socket)), folder_(fs::path(KESTRUN_UI_ARTIFACTS) / name / std::to_string(getpid())) {
    fs::create_directories(folder_);
  }
  ui_driver::DriverRun Do(const std::vector<json>& requests) const {
    std::vector<std::string> lines;
    for (const auto& r : requests) lines.push_back(r.dump());
    return DriveInstaller(socket_, lines);
  }
  json Shot(const char* window_class, const std::string& png) const {
    return {{"op", "screenshot"}, {"class", window_class}, {"path", (folder_ / png).string()}};
  }
  // The control's state once `done` holds for it (every 50 ms, at most `limit`); the last state read.
  json ReadUntil(const char* window_class, const char* control, const std::function<bool(const json&)>& done,
                 std::chrono::seconds limit = kWholeRunGuard) const {
    json state;
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      // Unanswered reads are expected on the way (the window may not be there yet): not printed.
      const auto run = ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, socket_, {Op("read", window_class, control).dump()});
      if (!run.answers.empty()) state = run.answers[0];
      if (done(state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }
  bool Kept(const std::string& png) const {
    const fs::path file = folder_ / png;
    return fs::exists(file) && fs::file_size(file) > 1000;
  }

 private:
  std::string socket_;
  fs::path folder_;
};

// The installer's tests with a display (Xvfb) and the driver socket the installers it starts open.
class WindowedRunTest : public InstallerProcessTest {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    ASSERT_TRUE(xvfb_.Started());
    xvfb_.Use();
    UseSocket("first");
  }
  // The driver socket of the next installer started.
  void UseSocket(const std::string& name) {
    socket_ = (testsupport::MakeTempDir("driver-" + name) / "ui.sock").string();
    settings_["ui"] = {{"backend", "sdl"}, {"driver_socket", socket_}};
    testsupport::UseSettings(settings_);
  }

  testsupport::XvfbServer xvfb_;
  std::string socket_;
};

}  // namespace installer::testing
