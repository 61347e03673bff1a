// Shared set-up of the server API tests: a production and a test back end on loopback over TLS,
// the settings pointing at them with a short retry, a recording reporter and the installer log.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "base/logger.h"
#include "platform/files.h"
#include "sandbox_env.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tools/devserver/devserver.h"

namespace net::testing {

class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(production.ok() && test_host.ok());
    UseApiSettings({});
    reporter = std::make_shared<RecordingEventReporter>();
    SetEventReporter(reporter);
    base::Logger::Instance().Open("kestrun_install");
  }
  void TearDown() override { SetEventReporter(nullptr); }

  // The settings with `server_api` laid over a retry of 15 tries without a wait, and `net` over the
  // hosts of the two back ends.
  void UseApiSettings(const nlohmann::json& server_api, const nlohmann::json& net = nullptr) {
    nlohmann::json api{{"client_update_tries", 15}, {"client_update_retry_delay_ms", 0}};
    if (server_api.is_object()) api.update(server_api);
    nlohmann::json hosts{{"ca_bundle", devserver::BuiltTestCerts().ca()},
                         {"production_host", "127.0.0.1:" + std::to_string(production.port())},
                         {"test_host", "127.0.0.1:" + std::to_string(test_host.port())}};
    if (net.is_object()) hosts.update(net);
    testsupport::UseSettings({{"net", hosts}, {"server_api", api}});
  }

  // Ends the log and returns its text; call once, after the calls under test.
  static std::string LogText() {
    auto& logger = base::Logger::Instance();
    logger.Close();
    return platform::ReadFileBytes(logger.path()).value_or("");
  }
  static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }

  int MonitorEvents() const {
    int n = 0;
    for (const auto& e : reporter->Events()) n += e.name == "cgi_monitor";
    return n;
  }

  static std::set<std::string> Keys(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
  }

  std::shared_ptr<RecordingEventReporter> reporter;
  std::filesystem::path files = testsupport::MakeTempDir("files");  // the production server's static files
  devserver::DevServer production{devserver::Options{.root = files, .tls = true}};
  devserver::DevServer test_host{devserver::Options{.tls = true}};
  app::GlobalConfig& config = app::GetGlobalConfig();
};

}  // namespace net::testing
