// Shared set-up of the net tests: a devserver on loopback, the settings pointing at its CA, and a
// recording event reporter.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "sandbox_env.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tools/devserver/devserver.h"

namespace net::testing {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}}});
    reporter = std::make_shared<RecordingEventReporter>();
    SetEventReporter(reporter);
  }
  void TearDown() override { SetEventReporter(nullptr); }

  std::shared_ptr<RecordingEventReporter> reporter;
  devserver::DevServer tls{devserver::Options{.tls = true}};
  devserver::DevServer plain{devserver::Options{}};
};

}  // namespace net::testing
