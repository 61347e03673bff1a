// An elevated installer (this test, as root) and a de-elevated fake store (a child started with
// the limited token under the sandbox user's own account) are one Windows user in one session:
// packets and queries cross in both directions, and the store launcher reaches the store only where
// it listens.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/text.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_query.h"
#include "ipc/store_launch/market_launch.h"
#include "machine/process_util.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tools/fake-store/fake_store_process.h"

namespace ipc::store_launch {
namespace {

using fakestore::FakeStoreOptions;
using fakestore::FakeStoreProcess;
using nlohmann::json;

class CrossElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "an elevated installer needs root";
    platform::MachineProfile profile;
    profile.user_name = "Alice";
    profile.user_uid = 65534;
    profile.user_gid = 65534;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    ASSERT_TRUE(ipc::ProcessElevatedOnce());
  }

  // The fake store, copied where the sandbox user can run it.
  FakeStoreOptions DeElevatedStore(std::int32_t type, json script, const std::string& name = "fake_store") {
    const auto folder = testsupport::MakeTempDir("de-elevated");
    return {type, std::move(script), true, fakestore::CopyFakeStore(folder.string(), name)};
  }
};

TEST_F(CrossElevationTest, PacketsAndQueriesCrossBothWays) {
  std::promise<ipc::IpcPacket> reply;
  ipc::IpcMsgHandler::Register(*ipc::IpcContext::Instance().handlers(), ipc::kMsgAppInstallState,
                               [&reply](std::shared_ptr<ipc::IpcPacket> p) {
                                 reply.set_value(*p);
                                 return true;
                               });
  ipc::IpcMsgHandler::Register(*ipc::IpcContext::Instance().responders(), ipc::kQueryStopDownload,
                               [](const json& data) { return json{{"stopping", data}}; });
  const json script = {
      {"on", json::array({{{"msg_id", ipc::kMsgShowStore},
                           {"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgAppInstallState}, {"data", {{"state", 1}}}}}}})},
      {"answer", json::array({{{"query_id", ipc::kQueryStoreState}, {"with", {{"state", 2}}}}})}};
  FakeStoreProcess store(DeElevatedStore(ipc::kAppStore, script));
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(store.ready_event()["elevated"], false);
  // The de-elevated store listens in the session's Local namespace only.
  EXPECT_FALSE(ipc::IsPeerAlive(ipc::kAppStore, true));
  EXPECT_TRUE(ipc::IsPeerAlive(ipc::kAppStore, false));

  // Installer -> store: the send finds the Local channel by itself.
  ASSERT_TRUE(ipc::Send(ipc::IpcPacket::IpcPacketFromSelf(ipc::kAppStore, ipc::kMsgShowStore, json{{"show_tray", true}})));
  const auto got = store.WaitFor("packet");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["packet"]["uac"], true);
  // Store -> installer: to the elevated installer's Global channel.
  auto future = reply.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const ipc::IpcPacket answer = future.get();
  EXPECT_EQ(answer.uac, false);
  EXPECT_EQ(answer.from_process_id, static_cast<std::uint64_t>(store.pid()));

  // Asked with uac true, as the store-state poll does, the store is not found in Global.
  EXPECT_EQ(ipc::IpcQuerier::QuerySync(ipc::kAppStore, ipc::kQueryStoreState, nullptr, 1000, true).code,
            ipc::QueryResult::kNotSent);
  // The store asks the installer; the answer goes to the store's Local response channel.
  store.Command({{"query", {{"to", ipc::kInstaller}, {"query_id", ipc::kQueryStopDownload}, {"data", {{"channel_id", 3}}}}}});
  const auto result = store.WaitFor("query_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["code"], 0);
  EXPECT_EQ((*result)["answer"], (json{{"stopping", {{"channel_id", 3}}}}));
}

// The store's answer is written by a channel whose sender id comes from the store's own counter in
// the Local namespace, while the installer's response channel took its id from the counter in
// Global: the two ids may be equal, and the installer's receiver must still take the answer.
TEST_F(CrossElevationTest, InstallerAsksTheDeElevatedStore) {
  const json script = {{"answer", json::array({{{"query_id", ipc::kQueryStoreState}, {"with", {{"state", 2}}}}})}};
  FakeStoreProcess store(DeElevatedStore(ipc::kAppStore, script));
  ASSERT_TRUE(store.ready());
  ASSERT_TRUE(ipc::Send(ipc::IpcPacket::IpcPacketFromSelf(ipc::kAppStore, ipc::kMsgShowStore, nullptr)));
  store.Command({{"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgAppInstallState}, {"data", nullptr}}}});
  ASSERT_TRUE(store.WaitFor("sent"));
  // The answer comes back on the installer's Global response channel.
  const ipc::QueryResult asked = ipc::IpcQuerier::QuerySync(ipc::kAppStore, ipc::kQueryStoreState, nullptr, 30000);
  EXPECT_EQ(asked.code, ipc::QueryResult::kAnswered);
  EXPECT_EQ(asked.answer, (json{{"state", 2}}));
}

TEST_F(CrossElevationTest, LaunchMarketExStartsTheStoreWhenTheRunningOneListensOnlyInLocal) {
  app::MultiInst::Instance().Init(L"Kestrun");
  const auto version_folder = platform::HostPath(app::MultiInst::Instance().GetVersionFolder(1, true));
  const auto folder = testsupport::MakeTempDir("record");
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // the store writes it as the user
  const auto record = folder / "calls.jsonl";
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, version_folder / "KestrunStore.exe");
  std::ofstream(version_folder / "KestrunStore.exe.fixture.json") << json{{"record_call", record.string()}}.dump();

  FakeStoreProcess store(DeElevatedStore(ipc::kAppStore, json::object(), "KestrunStore.exe"));
  ASSERT_TRUE(store.ready());
  ASSERT_NE(machine::FindProcessIdByName(kStoreExecutable), 0u);
  const std::string url = "kestrun://client/windowActive?lmr_downloader_channel_id=1&report_info=%7B%7D&silent=1&client_type=0";
  EXPECT_TRUE(LaunchMarketEx(url, true));
  // The message goes to Global only, where the de-elevated store is absent: a new store starts, as
  // the user, as every program of the user's.
  std::vector<json> lines;
  for (int i = 0; i < 1000 && lines.empty(); ++i) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["argv"], (json{base::WideToUtf8(platform::WindowsPathOf(version_folder / "KestrunStore.exe")),
                                    "--from", "1002", "--pseudo-protocol", url, "--silent", ""}));
  EXPECT_EQ(lines[0]["uid"], 65534);
  EXPECT_FALSE(store.WaitFor("packet", 500));
}

}  // namespace
}  // namespace ipc::store_launch
