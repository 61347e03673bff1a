// Queries between this process and fake stores in child processes.
#include "ipc/ipc_query.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel_objects.h"
#include "tools/fake-store/fake_store_process.h"

namespace ipc {
namespace {

using fakestore::FakeStoreProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A query waits at most this long for an answer the peer does give; it ends as soon as the answer comes.
constexpr std::uint64_t kAnswerWithinMs = 30000;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

json AnswerScript(std::int32_t query_id, json answer) {
  return {{"answer", json::array({{{"query_id", query_id}, {"with", std::move(answer)}}})}};
}

class IpcQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { IpcContext::Instance().Init(kInstaller); }
};

TEST_F(IpcQueryTest, AnswersReachTheQuerier) {
  const json state = {{"state", 2}, {"webview_loaded", true}};
  FakeStoreProcess store({kAppStore, AnswerScript(kQueryStoreState, state)});
  ASSERT_TRUE(store.ready());
  const QueryResult result = IpcQuerier::QuerySync(kAppStore, kQueryStoreState, nullptr, kAnswerWithinMs, true);
  EXPECT_EQ(result.code, QueryResult::kAnswered);
  EXPECT_EQ(result.answer, state);
  const auto asked = store.WaitFor("query");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["data"], nullptr);
  // The same through the asynchronous form.
  auto future = IpcQuerier::Query(kAppStore, kQueryStoreState, nullptr, kAnswerWithinMs, true);
  EXPECT_EQ(future.get(), state);
}

TEST_F(IpcQueryTest, NullAnswerIsAnAnswer) {
  FakeStoreProcess store({kAiAssistant, AnswerScript(kQueryPostInstallNotice, nullptr)});
  ASSERT_TRUE(store.ready());
  const QueryResult result = IpcQuerier::QuerySync(kAiAssistant, kQueryPostInstallNotice, nullptr, kAnswerWithinMs);
  EXPECT_EQ(result.code, QueryResult::kAnswered);
  EXPECT_TRUE(result.answer.is_null());
  const auto answer = IpcQuerier::Query(kAiAssistant, kQueryPostInstallNotice, nullptr, kAnswerWithinMs).get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
}

TEST_F(IpcQueryTest, StopDownloadPayloadWithAndWithoutChannelId) {
  FakeStoreProcess store({kInstallerDownloader, AnswerScript(kQueryStopDownload, nullptr)});
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(json(QueryStopDownload{}), nullptr);
  EXPECT_TRUE(IpcQuerier::Query(kInstallerDownloader, kQueryStopDownload, QueryStopDownload{}, kAnswerWithinMs, true).get());
  auto asked = store.WaitFor("query");
  ASSERT_TRUE(asked);
  EXPECT_TRUE((*asked)["data"].is_null());
  EXPECT_TRUE(IpcQuerier::Query(kInstallerDownloader, kQueryStopDownload, QueryStopDownload{7}, kAnswerWithinMs, true).get());
  asked = store.WaitFor("query");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["data"], (json{{"channel_id", 7}}));
}

TEST_F(IpcQueryTest, AbsentPeerIsNotSentToAndStoppingRefuses) {
  const auto start = Clock::now();
  // Not sent at all, so neither query waits out its minute.
  EXPECT_EQ(IpcQuerier::QuerySync(kAppStore, kQueryStoreState, nullptr, 60000).code, QueryResult::kNotSent);
  EXPECT_FALSE(IpcQuerier::Query(kAppStore, kQueryStoreState, nullptr, 60000).get());
  EXPECT_LT(SecondsSince(start), 10.0);
  // A query waiting when shut-down begins ends with 4 after its current receive.
  // The peer's responder reports the query and then gives no answer.
  FakeStoreProcess silent({kInstallerDownloader, {{"answer", json::array({{{"query_id", kQueryStopDownload}, {"throw", true}}})}}});
  ASSERT_TRUE(silent.ready());
  auto waiting = std::async(std::launch::async, [] {
    return IpcQuerier::QuerySync(kInstallerDownloader, kQueryStopDownload, nullptr, 60000, true).code;
  });
  ASSERT_TRUE(silent.WaitFor("query"));  // the query is sent and waiting
  IpcContext::Instance().Shutdown(false);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), QueryResult::kStopping);
  EXPECT_EQ(IpcQuerier::QuerySync(kInstallerDownloader, kQueryStopDownload, nullptr, 1000).code,
            QueryResult::kStopping);
}

TEST_F(IpcQueryTest, UnansweredAndThrowingResponderTimeOut) {
  const json script = {{"answer", json::array({{{"query_id", 7}, {"throw", true}}, {{"query_id", 8}, {"with", 8}}})}};
  FakeStoreProcess store({kInstallerDownloader, script});
  ASSERT_TRUE(store.ready());
  for (std::int32_t query_id : {6, 7}) {  // 6: no responder; 7: its responder throws
    const auto start = Clock::now();
    EXPECT_EQ(IpcQuerier::QuerySync(kInstallerDownloader, query_id, nullptr, 1000, true).code, QueryResult::kTimedOut);
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 1.0) << query_id;
    EXPECT_LT(waited, 15.0) << query_id;  // ends with its time-out, not some later wait
  }
  // The store survived its responder's failure.
  EXPECT_EQ(IpcQuerier::QuerySync(kInstallerDownloader, 8, nullptr, kAnswerWithinMs, true).answer, 8);
}

// The answer is written in the peer's place once the peer has the query: the querier joins its
// response channel before it sends the query, and a text written before that join finds no reader.
// The channel's ring appears in the kernel-object folder before the join, so its name alone is no
// sign that the querier listens.
TEST_F(IpcQueryTest, AnswerThatIsNotJsonGivesNoAnswer) {
  constexpr std::int32_t kQueryId = 9;
  // The peer reports the query and gives no answer of its own.
  FakeStoreProcess peer({kInstallerDownloader, {{"answer", json::array({{{"query_id", kQueryId}, {"throw", true}}})}}});
  ASSERT_TRUE(peer.ready());
  for (const bool through_future : {false, true}) {
    SCOPED_TRACE(through_future ? "Query" : "QuerySync");
    // The synchronous form throws on the text, so the run tells the answer from the time-out; the
    // future's form turns it into no answer.
    auto asking = std::async(std::launch::async, [through_future]() -> std::optional<json> {
      if (through_future) {
        return IpcQuerier::Query(kInstallerDownloader, kQueryId, nullptr, kAnswerWithinMs, true).get();
      }
      const QueryResult result = IpcQuerier::QuerySync(kInstallerDownloader, kQueryId, nullptr, kAnswerWithinMs, true);
      return json{{"code", result.code}};
    });
    ASSERT_TRUE(peer.WaitFor("query", static_cast<int>(kAnswerWithinMs)));
    const std::regex ring("__QU_CONN__64__8__(ipc_process_tests-[0-9A-F-]{36})");
    std::string channel;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(platform::KernelObjectFolder(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::smatch m;
      const std::string name = it->path().filename().string();
      if (std::regex_search(name, m, ring)) channel = m[1];
    }
    ASSERT_FALSE(channel.empty());
    ASSERT_TRUE(SendText(channel, ProcessElevatedOnce(), "{\"state\":"));
    if (through_future) {
      EXPECT_FALSE(asking.get().has_value());
    } else {
      EXPECT_THROW(asking.get(), json::parse_error);
    }
  }
}

TEST_F(IpcQueryTest, ResponderAnswersTheFakeStoreAndHonoursAcceptedSenders) {
  auto& responders = *IpcContext::Instance().responders();
  EXPECT_TRUE(IpcMsgHandler::Register(responders, kQueryStopDownload, [](const json& data) {
    return json{{"echo", data}};
  }));
  EXPECT_FALSE(IpcMsgHandler::Register(responders, kQueryStopDownload, [](const json&) { return json(1); }));
  EXPECT_TRUE(IpcMsgHandler::Register(responders, 77, [](const json&) { return json(77); }, {kAppStore}));
  FakeStoreProcess store({kDevevEza});
  ASSERT_TRUE(store.ready());
  store.Command({{"query", {{"to", kInstaller}, {"query_id", kQueryStopDownload}, {"data", {{"channel_id", 5}}}}}});
  auto result = store.WaitFor("query_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["code"], 0);
  EXPECT_EQ((*result)["answer"], (json{{"echo", {{"channel_id", 5}}}}));
  // 77 answers the store only, not this sender.
  store.Command({{"query", {{"to", kInstaller}, {"query_id", 77}, {"timeout_ms", 0}}}});
  result = store.WaitFor("query_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["code"], QueryResult::kTimedOut);
}

}  // namespace
}  // namespace ipc
