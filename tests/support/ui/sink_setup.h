// Shared set-up of the sink and window tests: the installer's configuration for one target
// application, a short stop wait, and the installer's events recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "tests/support/net/recording_event_reporter.h"

namespace ui::installer::testing {

// A work object that runs until it is cancelled, with as many components as asked.
class CancelWaitingWork : public engine::InstallImpl {
 public:
  explicit CancelWaitingWork(std::weak_ptr<engine::IInstallNotify> sink, std::size_t components = 0)
      : InstallImpl(std::move(sink)) {
    SetComponents(std::vector<net::data::Component>(components));
  }
  engine::InstErrorCode Main() override {
    {
      std::unique_lock lock(mutex_);
      cancelled_cv_.wait(lock, [this] { return cancelled_; });
    }
    {
      std::lock_guard finished(finished_mutex_);
      SetStage(engine::kRunCancelled);
    }
    finished_.notify_all();
    return engine::kCancelledByUser;
  }
  void Cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cancelled_cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}

 private:
  std::mutex mutex_;
  std::condition_variable cancelled_cv_;
  bool cancelled_ = false;
};

class SinkTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    engine::EngineTimings timings;
    timings.stop_wait = std::chrono::milliseconds(200);
    engine::SetTimingsForTesting(timings);
    reporter_ = std::make_shared<net::testing::RecordingEventReporter>();
    net::SetEventReporter(reporter_);
    config().error_code = 0;
    config().install_action = 0;
    config().sdk_product.clear();
    config().UpdateInstallConfig([](app::InstallConfig& c) {
      c.app_id = "com.corvane.sample";
      c.pullup_type = 0;
    });
  }
  void TearDown() override {
    net::SetEventReporter(nullptr);
    engine::SetTimingsForTesting({});
  }
  static app::GlobalConfig& config() { return app::GetGlobalConfig(); }
  // How many events of that name were reported.
  int Count(const std::string& name) const {
    int n = 0;
    for (const auto& event : reporter_->Events()) n += event.name == name;
    return n;
  }

  std::shared_ptr<net::testing::RecordingEventReporter> reporter_;
};

}  // namespace ui::installer::testing
