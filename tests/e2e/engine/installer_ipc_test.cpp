/*
 * Tests, end to end, how the engine's installer side handles IPC messages and queries. It covers
 * the strict JSON readers for app install state, install control, installer params and
 * environment-check results, and that only the store's messages reach the notification sink,
 * including from a de-elevated store to a root installer. It also covers a released sink and the
 * stop-download query. SetUp fixes the user, logger, product and install config; each test then
 * calls Start to join IPC as one process type with a fresh recording sink, drives fake processes
 * to send messages or queries, and checks what the sink and the log recorded.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "app/global_config.h"
#include "base/logger.h"
#include "engine/core/installer_records.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_query.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tools/fake-store/fake_store_process.h"

namespace engine {
namespace {

using namespace testing;
using fakestore::FakeStoreProcess;
using nlohmann::json;

class InstallerIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSessionUser();
    base::Logger::Instance().Open("kestrun_install");
    auto& config = app::GetGlobalConfig();
    config.sdk_product = "sdkA";
    // The app id and channel 77 set here are what the stop-download query later compares against
    // and reports back.
    config.UpdateInstallConfig([](app::InstallConfig& c) {
      c.app_id = "com.example.app";
      c.channel_id = 77;
    });
  }

  // Joins as `own_type` with a sink built for the given install action.
  void Start(std::int32_t own_type, std::int32_t install_action) {
    app::GetGlobalConfig().install_action = install_action;
    ipc::IpcContext::Instance().Init(own_type);
    sink_ = MakeInstallNotify<RecordingInstallNotify>();
  }

  // Builds a command telling a fake process to send msg_id with data to the installer; the fake
  // process answers with a "sent" event once it has done so.
  static json Send(std::int32_t msg_id, json data) {
    return {{"send", {{"to", ipc::kInstaller}, {"msg_id", msg_id}, {"data", std::move(data)}}}};
  }

  std::shared_ptr<RecordingInstallNotify> sink_;
};

// Every numeric-looking field is a string and is_installing_engine is a bool; the readers accept
// only these types, so progress as the number 0.5 is rejected below.
const json kAppState = {{"app_id", "com.example.app"}, {"state", "app_downloading"}, {"progress", "0.5"},
                        {"completed_size", "5"},       {"total_size", "10"},         {"download_speed", "1"},
                        {"is_installing_engine", false}};

// Returns a copy of base with key replaced, or with key removed when value is the discarded
// marker; With(kAppState, "is_installing_engine", kAbsent) drops a required field.
json With(json base, const std::string& key, json value) {
  if (value.is_discarded()) {
    base.erase(key);
  } else {
    base[key] = std::move(value);
  }
  return base;
}

// Used only as a marker telling With to erase the key.
const json kAbsent = json(json::value_t::discarded);

TEST_F(InstallerIpcTest, RecordsAreReadStrictly) {
  // A bare sink with no Start: the handlers are called directly, without IPC, and each case gives
  // the handler, its payload and the return expected.
  sink_ = std::make_shared<RecordingInstallNotify>();
  using Handle = bool (*)(IInstallNotify&, const json&);
  struct Case {
    Handle handle;
    json data;
    bool ok;
  };
  const std::vector<Case> cases = {
      {HandleAppInstallStateMessage, With(With(kAppState, "app_type", 3), "engine_name", "e1"), true},
      {HandleAppInstallStateMessage, kAppState, true},
      {HandleAppInstallStateMessage, With(kAppState, "progress", 0.5), false},
      {HandleAppInstallStateMessage, With(kAppState, "is_installing_engine", kAbsent), false},
      {HandleAppInstallStateMessage, With(kAppState, "is_installing_engine", "false"), false},
      {HandleAppInstallStateMessage, With(kAppState, "app_type", "3"), false},
      {HandleAppInstallStateMessage, json::array(), false},
      {HandleInstallCtrlMessage, {{"code", 1}}, true},
      {HandleInstallCtrlMessage, {{"code", 7}, {"app_id", "a"}, {"source", "s"}}, true},
      {HandleInstallCtrlMessage, {{"code", "1"}}, false},
      {HandleInstallCtrlMessage, {{"code", true}}, false},
      {HandleInstallCtrlMessage, {{"code", 1}, {"app_id", 5}}, false},
      {HandleInstallerParamsMessage, {{"app_id", "a"}, {"pseudo_protocol", "p"}, {"show", true}}, true},
      {HandleInstallerParamsMessage, {{"app_id", "a"}}, false},
      {HandleInstallerParamsMessage, {{"app_id", "a"}, {"pseudo_protocol", "p"}, {"show", "yes"}}, false},
      {HandleCheckEnvironmentResultMessage, {{"result", 4}}, true},
      {HandleCheckEnvironmentResultMessage, {{"result", 4}, {"msg", "no vt"}}, true},
      {HandleCheckEnvironmentResultMessage, {{"result", 5}}, true},
      {HandleCheckEnvironmentResultMessage, {{"result", 2}}, true},
      {HandleCheckEnvironmentResultMessage, {{"result", 3}}, true},
      {HandleCheckEnvironmentResultMessage, {{"result", 3}, {"msg", 5}}, false},
      {HandleCheckEnvironmentResultMessage, {{"result", 1}}, true},
  };
  // Dumping the payload names the failing case.
  for (const Case& c : cases) EXPECT_EQ(c.handle(*sink_, c.data), c.ok) << c.data.dump();
  // Reading a check-environment result stamps LastCheckEnvironmentTime with the monotonic clock;
  // the stamp must be within one second (1e9 ns) of now.
  EXPECT_NEAR(static_cast<double>(LastCheckEnvironmentTime().load()), static_cast<double>(MonotonicNowNs()), 1e9);

  // Only the two accepted app states are recorded, in order; when app_type and engine_name are
  // absent they default to 0 and an empty string.
  const auto states = sink_->AppStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].app_type, 3);
  EXPECT_EQ(states[0].engine_name, "e1");
  EXPECT_EQ(states[1].app_type, 0);
  EXPECT_EQ(states[1].engine_name, "");
  EXPECT_FALSE(states[1].is_installing_engine);
  EXPECT_FALSE(states[1].error_code);
  EXPECT_EQ(states[1].progress, "0.5");
  const auto controls = sink_->Controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].code, 1);
  // A control with only a code leaves both optional fields empty.
  EXPECT_FALSE(controls[0].app_id || controls[0].source);
  EXPECT_EQ(controls[1].code, 7);
  EXPECT_EQ(controls[1].source, "s");
  ASSERT_EQ(sink_->Params().size(), 1u);
  EXPECT_EQ(sink_->Params()[0].show, true);
  // Results 4, 4 with text, 2 and 3; result 1 and 5 send nothing.
  const auto events = sink_->Events();
  // Result 3 with a numeric msg is rejected, so it adds no event; later tests show result 3
  // arriving as kEnvCheckPassed and result 4 as kEnvCheckFailed.
  ASSERT_EQ(sink_->EventCodes(), (std::vector<std::int32_t>{12, 12, 10, 9}));
  EXPECT_FALSE(events[0].message);
  EXPECT_EQ(events[1].message, "no vt");
  // Environment events carry only a code and an optional message.
  for (const auto& event : events) EXPECT_FALSE(event.percent || event.count || event.component_type);

  // Each rejected reader logs its own parse-error prefix, while the accepted params and the
  // eventless result 5 are logged with their payloads.
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Json parse error, please check InstallerAppInstallState, "), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl, "), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallerParams, "), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check CheckEnvironmentResultMessage, "), std::string::npos);
  EXPECT_NE(log.find(R"(InstallParamsChange: {"app_id":"a","pseudo_protocol":"p","show":true})"), std::string::npos);
  EXPECT_NE(log.find(R"(check envrionment: {"result":5})"), std::string::npos);
}

TEST_F(InstallerIpcTest, StoreMessagesReachTheSinkOnlyFromTheStore) {
  Start(ipc::kInstaller, 0);
  // An AI-assistant process first sends a stop (code 2) that must be dropped because it does not
  // come from the store.
  FakeStoreProcess stranger({ipc::kAiAssistant, json::object(), false, ""});
  ASSERT_TRUE(stranger.ready());
  stranger.Command(Send(ipc::kMsgInstallCtrl, {{"code", 2}}));
  // Waiting for "sent" makes the stranger's message go out before the store's, so it would be
  // counted had it been let through.
  ASSERT_TRUE(stranger.WaitFor("sent"));

  FakeStoreProcess store({ipc::kAppStore, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  store.Command(Send(ipc::kMsgInstallCtrl, {{"code", 1}, {"app_id", "com.example.app"}}));
  store.Command(Send(ipc::kMsgCheckEnvironmentResult, {{"result", 3}}));
  store.Command(Send(ipc::kMsgAppInstallState, kAppState));
  store.Command(Send(ipc::kMsgInstallerParams, {{"app_id", "a"}, {"pseudo_protocol", "p"}}));
  ASSERT_TRUE(sink_->WaitUntil(
      [](const RecordingInstallNotify& s) {
        return s.Controls().size() == 1 && s.Events().size() == 1 && s.AppStates().size() == 1 && s.Params().size() == 1;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(sink_->Controls()[0].code, 1);
  EXPECT_EQ(sink_->EventCodes()[0], kEnvCheckPassed);
  // The pause gives a late stranger message time to land before the control count is checked
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink_->Controls().size(), 1u);  // the stranger's stop never arrived
}

TEST_F(InstallerIpcTest, DeElevatedStoreReachesTheElevatedInstaller) {
  // Needs root; the fake store is copied into a temp folder and started with the de-elevation
  // flag, and its ready event must report elevated false.
  if (geteuid() != 0) GTEST_SKIP() << "an elevated installer needs root";
  Start(ipc::kInstaller, 0);
  const auto folder = testsupport::MakeTempDir("de-elevated");
  FakeStoreProcess store({ipc::kAppStore, json::object(), true, fakestore::CopyFakeStore(folder.string(), "fake_store")});
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(store.ready_event()["elevated"], false);
  store.Command(Send(ipc::kMsgCheckEnvironmentResult, {{"result", 4}, {"msg", "no vt"}}));
  ASSERT_TRUE(sink_->WaitUntil([](const RecordingInstallNotify& s) { return !s.Events().empty(); },
                               std::chrono::seconds(10)));
  EXPECT_EQ(sink_->Events()[0].code, kEnvCheckFailed);
  EXPECT_EQ(sink_->Events()[0].message, "no vt");
}

TEST_F(InstallerIpcTest, GoneSinkGetsNothing) {
  Start(ipc::kInstaller, 0);
  // With the sink released, the control handler found in the context's table returns false for a
  // packet it would otherwise accept.
  sink_.reset();
  auto packet = ipc::IpcPacket::IpcPacketFromSelf(ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 2}});
  const auto entry = ipc::IpcContext::Instance().handlers()->Find(ipc::kMsgInstallCtrl);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->callable(packet));
}

// Builds a command making a fake process send the stop-download query to the installer-downloader;
// 3000 ms is the default wait for an answer.
json Query(json data, std::int32_t timeout_ms = 3000) {
  return {{"query", {{"to", ipc::kInstallerDownloader}, {"query_id", ipc::kQueryStopDownload}, {"data", std::move(data)},
                     {"timeout_ms", timeout_ms}}}};
}

TEST_F(InstallerIpcTest, StopQueryStopsOnlyThisChannelsDownloader) {
  // Joins as the downloader with install action 1, which registers the stop responder.
  Start(ipc::kInstallerDownloader, 1);
  FakeStoreProcess installer({ipc::kInstaller, json::object(), false, ""});
  ASSERT_TRUE(installer.ready());
  // Null, another channel, the string "77", -77, a bare string and finally integer 77: each query
  // is answered with code 0 and a null answer, but only the last one matches the configured
  // channel.
  for (const json& data : {json(nullptr), json{{"channel_id", 5}}, json{{"channel_id", "77"}},
                           json{{"channel_id", -77}}, json("77"), json{{"channel_id", 77}}}) {
    installer.Command(Query(data));
    const auto answered = installer.WaitFor("query_result");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["code"], 0) << data.dump();
    EXPECT_EQ((*answered)["answer"], nullptr) << data.dump();
  }
  const auto controls = sink_->Controls();
  ASSERT_EQ(controls.size(), 1u);
  // The one stop carries the configured app id and uses sdk_product as its source.
  EXPECT_EQ(controls[0].code, UserInstallCtrl::kStop);
  EXPECT_EQ(controls[0].app_id, "com.example.app");
  EXPECT_EQ(controls[0].source, "sdkA");

  // Asked by anything but an installer, the query is not answered.
  FakeStoreProcess store({ipc::kAppStore, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  // A short 500 ms wait makes the unanswered query time out quickly; no control is added.
  store.Command(Query({{"channel_id", 77}}, 500));
  const auto ignored = store.WaitFor("query_result");
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)["code"], ipc::QueryResult::kTimedOut);
  EXPECT_EQ(sink_->Controls().size(), 1u);
}

TEST_F(InstallerIpcTest, FullInstallerHasNoStopResponder) {
  Start(ipc::kInstaller, 0);
  // Joined as the full installer with action 0, no stop-download responder is registered.
  EXPECT_EQ(ipc::IpcContext::Instance().responders()->Find(ipc::kQueryStopDownload), nullptr);
}

}  // namespace
}  // namespace engine
