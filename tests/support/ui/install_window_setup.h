// What the installer window's headless tests share beyond the sink tests' set-up: a window made on
// the headless backend with the embedded skin, the driver and its fake clock, an installed store on
// demand, a work object that only says it ran, and recording fixture copies.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install_notify.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tests/support/ui/sink_setup.h"
#include "ui/installer/install_window.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::installer::testing {

inline constexpr const wchar_t* kWindow = L"kestrun_install";
inline constexpr const wchar_t* kBox = L"kestrun_install_messagebox";

// A work object whose main operation returns at once; it counts its runs.
class RanWork : public engine::InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  engine::InstErrorCode Main() override {
    ++runs;
    return engine::kSuccess;
  }
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
  std::atomic<int> runs{0};
};

// The fixture program as `windows_path`, recording each run's argv as one JSON line.
inline std::filesystem::path PlaceRecordingFixture(const std::wstring& windows_path) {
  const auto host = platform::HostPath(windows_path);
  std::filesystem::create_directories(host.parent_path());
  const auto record = testsupport::MakeTempDir("record-" + host.filename().string()) / "argv.jsonl";
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, host, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(host.string() + ".fixture.json") << nlohmann::json{{"record", record.string()}}.dump();
  return record;
}

// The argv lines recorded so far, after waiting up to `wait` for the first.
inline std::vector<nlohmann::json> Recorded(const std::filesystem::path& record,
                                            std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  std::vector<nlohmann::json> lines;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    lines.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    if (!lines.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

class WindowTestBase : public SinkTestBase {
 protected:
  void SetUp() override {
    SinkTestBase::SetUp();
    ui::toolkit::testing::UseEmbeddedSkinsHeadless();
    base::Logger::Instance().Open("kestrun_install");
    engine::EngineTimings timings = engine::Timings();
    timings.store_process_poll = std::chrono::milliseconds(20);
    engine::SetTimingsForTesting(timings);
    app::GlobalConfig& c = config();
    c.ctrl_flags = 0;
    c.install_ui = 0;
    c.continue_count = 0;
  }
  void TearDown() override {
    window.reset();
    SinkTestBase::TearDown();
  }
  // A fresh record of the reports from here on.
  void NewReporter() {
    reporter_ = std::make_shared<net::testing::RecordingEventReporter>();
    net::SetEventReporter(reporter_);
  }

  // The product's uninstaller as a recording fixture, put there by this run's install stage.
  static std::filesystem::path PlaceUninstaller() {
    engine::NoteInstallMade();
    return PlaceRecordingFixture(
        platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, true), L"Uninstall.exe"));
  }

  // Makes the window (its controls loaded) on the headless backend, showing `card`.
  InstallWindow& Open(std::string_view card = kInstallingCard) {
    window = std::make_shared<InstallWindow>();
    EXPECT_NE(window->Create(0, L"Kestrun", 0x86C80000, 0, ui::toolkit::CW_USEDEFAULT, ui::toolkit::CW_USEDEFAULT,
                             664, 480),
              0u);
    window->SwitchCard(window->current_card(), card, false);
    return *window;
  }
  // Whether the window is still there once the posted close requests ran.
  bool WindowOpen() {
    driver.PumpUntilIdle();
    return driver.FindWindow(kWindow) != nullptr;
  }
  ui::toolkit::testing::ControlState Read(std::wstring_view control) const { return driver.Read(kWindow, control); }
  // Pumps the UI thread until `done` holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      driver.PumpUntilIdle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The events of that name, in order.
  std::vector<net::testing::RecordingEventReporter::Event> Events(const std::string& name) const {
    std::vector<net::testing::RecordingEventReporter::Event> found;
    for (const auto& event : reporter_->Events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  // The clicks reported on that element.
  std::vector<net::EventParams> Clicks(const std::string& element) const {
    std::vector<net::EventParams> found;
    for (const auto& event : Events("jq_clck")) {
      if (event.params.at("element_id") == element) found.push_back(event.params);
    }
    return found;
  }
  // Answers the next message box with `control` and keeps its card id, title and content.
  struct BoxSeen {
    std::wstring title, content;
  };
  void AnswerBox(BoxSeen& seen, const wchar_t* control = L"confirm_btn") {
    driver.OnModal(kBox, [this, &seen, control](ui::toolkit::WindowImplBase&) {
      seen.title = driver.Read(kBox, L"title_label").text;
      seen.content = driver.Read(kBox, L"content_label").text;
      driver.Click(kBox, control);
    });
  }

  ui::toolkit::testing::Driver driver;
  std::shared_ptr<InstallWindow> window;
};

}  // namespace ui::installer::testing
