// Shared set-up of the sink and window tests: the installer's configuration for one target
// application, a short stop wait, and the installer's events recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "engine/core/engine_timings.h"
#include "net/event_reporter.h"

namespace installer {

class SinkTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    engine::EngineTimings timings;
    timings.stop_wait = std::chrono::milliseconds(200);
    engine::SetTimings(timings);
    reporter_ = std::make_shared<net::RecordingEventReporter>();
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
    engine::SetTimings({});
  }
  static app::GlobalConfig& config() { return app::GetGlobalConfig(); }
  // How many events of that name were reported.
  int Count(const std::string& name) const {
    int n = 0;
    for (const auto& event : reporter_->Events()) n += event.name == name;
    return n;
  }

  std::shared_ptr<net::RecordingEventReporter> reporter_;
};

}  // namespace installer
