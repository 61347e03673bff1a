/*
 * Tests the statistics monitor against the registry: counting and averaging in memory, merging
 * with what an earlier run stored, rejection of malformed or out-of-range stored text, the bound
 * on distinct keys, and what a failed write leaves behind. Most tests share one root key and write
 * the stored values they need before they load.
 */
#include "ipc/ipc_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/registry.h"
#include "base/text.h"
#include "tests/support/platform/injected_faults.h"

namespace ipc {
namespace {

using nlohmann::json;

// Registry key under HKCU that most tests read and write; values left by one test remain for the
// next.
const std::wstring kRoot = L"Software\\Corvane\\Kestrun";

json Stored(const wchar_t* value) {
  // An absent value reads as "null" and parses to JSON null.
  return json::parse(base::WideToUtf8(base::RegGetString(base::HKEY_CURRENT_USER, kRoot, value, L"null")));
}

void Store(const wchar_t* value, const std::string& text) {
  // An ASSERT inside a void helper returns only from this helper on failure, not from the calling
  // test.
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, kRoot, value, base::Utf8ToWide(text)));
}

TEST(IpcStatKeyHash, IsFnv1aOfEachFieldXored) {
  // FNV-1a-64 of the four bytes 00 00 00 00 is 0x4D25767F9DCE13F5; x ^ x ^ x = x.
  EXPECT_EQ(IpcStatKeyHash{}(IpcStatKey{0, 0, 0}), 0x4D25767F9DCE13F5ULL);
  // Fields hashed alone: (1, 0, 0) and (0, 1, 0) collide by design of the xor.
  EXPECT_EQ(IpcStatKeyHash{}(IpcStatKey{1, 0, 0}), IpcStatKeyHash{}(IpcStatKey{0, 1, 0}));
  // Keys that differ only in msg_id hash differently.
  EXPECT_NE(IpcStatKeyHash{}(IpcStatKey{10008, 10001, 1}), IpcStatKeyHash{}(IpcStatKey{10008, 10001, 2}));
}

TEST(IpcQualityMonitor, CountsAndAverages) {
  IpcQualityMonitor monitor(kRoot);
  const IpcStatKey key{10008, 10001, 10003};
  monitor.CountSend(key, true);
  monitor.CountSend(key, false);
  // The running mean goes to 10, then 10 + 11/2 = 15, then 15 - ceil(15/3) = 10 after the clamped
  // 0.
  monitor.CountRecv(key, 10);
  monitor.CountRecv(key, 21);
  monitor.CountRecv(key, -500);  // a sender clock ahead of ours counts as no delay
  EXPECT_EQ(monitor.SendStatsForTesting()[key].total, 2u);
  EXPECT_EQ(monitor.SendStatsForTesting()[key].success, 1u);
  EXPECT_EQ(monitor.RecvStatsForTesting()[key].total, 3u);
  EXPECT_EQ(monitor.RecvStatsForTesting()[key].avg_cost, 10u);  // (10 + 21 + 0) / 3
  // Averages of huge counts do not overflow.
  EXPECT_EQ(MergedAverage(~0ULL, ~0ULL, ~0ULL, ~0ULL), ~0ULL);
  // No samples on either side gives 0, whatever the means.
  EXPECT_EQ(MergedAverage(0, 5, 0, 7), 0u);
  // 2 + 3 * 8 / 4 = 8, the exact mean of 2 + 30 over 4 samples.
  EXPECT_EQ(MergedAverage(1, 2, 3, 10), 8u);
  EXPECT_EQ(MergedAverage(3, 10, 1, 1), 7u);    // 31 / 4, floored
  // The exact mean (2^64 - 1) / 2 is not whole; subtracting the share rounded up gives its floor,
  // ~0ULL / 2.
  EXPECT_EQ(MergedAverage(1, ~0ULL, 1, 0), ~0ULL / 2);
}

TEST(IpcQualityMonitor, SaveMergesStoredReceiveEntry) {
  // Three stored samples averaging 10, plus one live sample of 2: MergedAverage(1, 2, 3, 10) = 8
  // over 4 samples.
  Store(kRecvStatsValue, R"([[{"from":1,"to":2,"msg_id":3},{"total":3,"avg_cost":10}]])");
  IpcQualityMonitor monitor(kRoot);
  monitor.CountRecv({1, 2, 3}, 2);
  ASSERT_TRUE(monitor.SaveRecvStats());
  EXPECT_EQ(Stored(kRecvStatsValue), json::parse(R"([[{"from":1,"to":2,"msg_id":3},{"total":4,"avg_cost":8}]])"));
}

TEST(IpcQualityMonitor, TwoRunsAreSummed) {
  const IpcStatKey key{10008, 20001, 80001};
  for (bool written : {true, false}) {
    // Each pass is a fresh monitor, as a new process would be: the second loads the first's 1/1
    // and adds its own 1/0.
    IpcQualityMonitor run(kRoot);
    run.CountSend(key, written);
    ASSERT_TRUE(run.SaveSendStats());
  }
  EXPECT_EQ(Stored(kSendStatsValue),
            json::parse(R"([[{"from":10008,"to":20001,"msg_id":80001},{"total":2,"success":1}]])"));
  // A first run alone writes only its own counts.
  IpcQualityMonitor first(L"Software\\Other");
  // This monitor uses a root no other test writes, so nothing stored is merged in.
  first.CountSend(key, true);
  ASSERT_TRUE(first.SaveSendStats());
  EXPECT_EQ(first.LoadSendStats().at(key).total, 1u);
}

TEST(IpcQualityMonitor, BadStoredValuesAreReplaced) {
  // No case leaves anything loadable: not JSON, not an array, a key or counts missing, a count as
  // a string, the registry default text itself, numbers out of range, or more successes than
  // tries.
  const char* cases[] = {
      "not json", "{}", R"([[{"from":1,"to":2},{"total":1,"success":1}]])", R"([[{"from":1,"to":2,"msg_id":3}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"total":"1","success":1}]])", "DEFAULT_VALUE",
      // Numbers out of their range are no counts either.
      R"([[{"from":1e20,"to":2,"msg_id":3},{"total":1,"success":1}]])",
      R"([[{"from":1,"to":2,"msg_id":2147483648},{"total":1,"success":1}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"total":-3,"success":0}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"total":1.5,"success":1}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"total":1,"success":2}]])",
  };
  for (const char* text : cases) {
    // A save after an empty load writes only this monitor's counts, replacing the bad text.
    Store(kSendStatsValue, text);
    IpcQualityMonitor monitor(kRoot);
    EXPECT_TRUE(monitor.LoadSendStats().empty()) << text;
    monitor.CountSend({7, 8, 9}, true);
    ASSERT_TRUE(monitor.SaveSendStats());
    EXPECT_EQ(Stored(kSendStatsValue), json::parse(R"([[{"from":7,"to":8,"msg_id":9},{"total":1,"success":1}]])"))
        << text;
  }
}

TEST(IpcQualityMonitor, StoredValuesOutOfRangeAreLeftOutAndTheOthersKept) {
  // The first element's 1e20 is a float, so that element is skipped; the second element's negative
  // mean is clamped to 0.
  Store(kRecvStatsValue, R"([[{"from":1,"to":2,"msg_id":3},{"total":1e20,"avg_cost":1}],)"
                         R"([{"from":4,"to":5,"msg_id":6},{"total":2,"avg_cost":-3}]])");
  IpcQualityMonitor monitor(kRoot);
  const RecvStatMap loaded = monitor.LoadRecvStats();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at({4, 5, 6}).total, 2u);
  EXPECT_EQ(loaded.at({4, 5, 6}).avg_cost, 0u);
  ASSERT_TRUE(monitor.SaveRecvStats());
  // The skipped element is gone from the stored value after the save.
  EXPECT_EQ(Stored(kRecvStatsValue), json::parse(R"([[{"from":4,"to":5,"msg_id":6},{"total":2,"avg_cost":0}]])"));
}

TEST(IpcQualityMonitor, KeysBeyondTheBoundAreSummedAsOther) {
  IpcQualityMonitor monitor(kRoot);
  for (int run = 0; run < 2; ++run) {
    for (std::int32_t id = 0; id < 20000; ++id) {
      // Ids below 100 alternate between written and unwritten; all others are written.
      monitor.CountSend({70001, 10008, id}, id >= 100 || id % 2 == 0);
      monitor.CountRecv({70001, 10008, id}, 10);
    }
  }
  const SendStatMap sent = monitor.SendStatsForTesting();
  // The first 255 ids keep entries of their own, and the overflow entry is the 256th.
  EXPECT_EQ(sent.size(), kMaxStatKeys);
  EXPECT_EQ(sent.at({70001, 10008, 0}).total, 2u);  // keys seen first keep their own counts
  const SendStat other = sent.at(kOtherStatKey);
  // 20000 - 255 = 19745 ids per pass go to the overflow entry, twice: 39490 tries.
  EXPECT_EQ(other.total, 2u * (20000 - (kMaxStatKeys - 1)));
  // Every overflow id is 255 or above, so all of its tries were written.
  EXPECT_EQ(other.success, other.total);
  EXPECT_EQ(monitor.RecvStatsForTesting().size(), kMaxStatKeys);

  // Stored and merged with what an earlier run stored, the value stays bounded; "other" is a key of
  // its own in the stored form.
  Store(kSendStatsValue, R"([[{"from":1,"to":2,"msg_id":3},{"total":5,"success":5}],["other",{"total":7,"success":1}]])");
  // The monitor's map is already full, so the stored key {1, 2, 3} merges into the overflow entry
  // along with the stored "other".
  ASSERT_TRUE(monitor.SaveSendStats());
  const json stored = Stored(kSendStatsValue);
  // Still 256 entries after the merge.
  EXPECT_EQ(stored.size(), kMaxStatKeys);
  IpcQualityMonitor next(kRoot);
  const SendStatMap reloaded = next.LoadSendStats();
  // The overflow total grows by the stored "other"'s 7 and the stored {1, 2, 3}'s 5.
  EXPECT_EQ(reloaded.at(kOtherStatKey).total, other.total + 7 + 5);
  // The stored text stays far shorter than one entry per id would need.
  EXPECT_LT(base::RegGetString(base::HKEY_CURRENT_USER, kRoot, kSendStatsValue, L"").size(), 20000u);
}

TEST(IpcQualityMonitor, FailedSaveKeepsTheStoredCounts) {
  const std::string stored = R"([[{"from":1,"to":2,"msg_id":3},{"total":5,"success":5}]])";
  Store(kSendStatsValue, stored);
  IpcQualityMonitor monitor(kRoot);
  EXPECT_EQ(monitor.LoadSendStats().size(), 1u);
  monitor.CountSend({1, 2, 3}, true);
  // Makes the next registry write under the test root fail with access denied.
  platform::testing::InjectRegistryFault({"set", L"Kestrun", platform::kErrorAccessDenied});
  EXPECT_FALSE(monitor.SaveSendStats());
  platform::testing::ClearRegistryFaults();
  // The save only read the stored value, and its write failed, so the stored value is unchanged.
  EXPECT_EQ(Stored(kSendStatsValue), json::parse(stored));
}

}  // namespace
}  // namespace ipc
