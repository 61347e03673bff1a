// Adopting the journal files an ended process left: the files are the user's, so their size decides
// neither the memory nor whether they are read at all.
#include "report/event_journal.h"

#include "platform/paths.h"
#include "platform/text.h"
#include "resident_memory.h"
#include "sandbox_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace report {
namespace {

namespace fs = std::filesystem;

// Counts what it is given and keeps nothing.
struct CountingSink final : JournalSink {
  bool Begin() override { return ++begun, true; }
  bool Store(const std::vector<JournalEvent>& batch) override {
    events += batch.size();
    size_t bytes = 0;
    for (const auto& e : batch) {
      for (const auto& [key, value] : e.params) bytes += key.size() + value.size();
    }
    largest_batch_bytes = std::max(largest_batch_bytes, bytes);
    return true;
  }
  bool Commit() override { return ++committed, true; }
  void Rollback() override { ++rolled_back; }
  int begun = 0, committed = 0, rolled_back = 0;
  size_t events = 0;
  size_t largest_batch_bytes = 0;
};

class JournalAdoption : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir = testsupport::MakeTempDir("log");
    folder = testsupport::MakeTempDir("store");
    store = platform::WindowsPathOf(folder / "tv_KEY_0e.db");
  }
  void Use(uint64_t max_journal_bytes) {
    testsupport::UseSettings({{"report", {{"max_journal_bytes", max_journal_bytes}}},
                              {"travik", {{"log_dir", platform::NarrowUtf8(platform::WindowsPathOf(log_dir))}}}});
  }
  // A journal of an ended process: `count` records of one event with a value of `value_bytes`.
  fs::path WriteJournal(size_t count, size_t value_bytes) {
    const fs::path path = folder / "tv_KEY_0e.db.99999-0.events";
    const std::string record = EncodeJournalRecord(TravikRequest("big", {{"v", std::string(value_bytes, 'x')}}));
    std::string block;
    for (size_t i = 0; i < 64 && i < count; ++i) block += record;
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < count; written += 64)
      out.write(block.data(), static_cast<std::streamsize>(record.size() * std::min<size_t>(64, count - written)));
    return path;
  }
  std::string LogText() const {
    std::ifstream in(log_dir / "travik_report.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path log_dir, folder;
  std::wstring store;
};

TEST_F(JournalAdoption, AHalfGigabyteJournalIsAdoptedInBatchesWithinAFixedMemoryBound) {
  Use(uint64_t{1} << 30);
  constexpr size_t kRecords = 2048, kValue = 256 * 1024;  // 512 MiB and some
  const fs::path journal = WriteJournal(kRecords, kValue);
  ASSERT_GT(fs::file_size(journal), size_t{512} << 20);
  CountingSink sink;
  const long added_kib = testsupport::PeakAddedKiB([&] { EventJournal::Adopt(store, sink); });
  EXPECT_EQ(sink.events, kRecords);
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.committed, 1) << "one file, one transaction";
  EXPECT_LE(sink.largest_batch_bytes, size_t{2} << 20);
  EXPECT_FALSE(fs::exists(journal)) << "adopted files go";
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(added_kib, 32 * 1024) << "a batch at a time, not the file";
  }
}

TEST_F(JournalAdoption, AJournalPastTheBoundIsSetAsideUnreadWithALogLine) {
  Use(1 << 20);
  const fs::path journal = WriteJournal(17, 64 * 1024);  // just past 1 MiB
  CountingSink sink;
  EventJournal::Adopt(store, sink);
  EXPECT_EQ(sink.begun, 0) << "nothing of it is stored";
  EXPECT_EQ(sink.events, 0u);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(journal.string() + ".set-aside"));
  const std::string expected = "journal " + journal.filename().string() + " is " +
                               std::to_string(fs::file_size(journal.string() + ".set-aside")) +
                               " bytes, more than the 1048576 adopted: set aside as ";
  std::string log;
  for (int i = 0; i < 500 && log.find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log's writer thread appends soon
    log = LogText();
  }
  EXPECT_NE(log.find(expected), std::string::npos) << log;

  // Set aside, it is not looked at again; a journal within the bound still is.
  WriteJournal(15, 64 * 1024);
  EventJournal::Adopt(store, sink);
  EXPECT_EQ(sink.events, 15u);
  EXPECT_TRUE(fs::exists(journal.string() + ".set-aside"));
}

// A record that claims more than any event holds ends the reading as a broken one does: the events
// before it are adopted and nothing waits for the rest.
TEST_F(JournalAdoption, ARecordPastTheRecordBoundEndsTheFile) {
  Use(uint64_t{64} << 20);
  const fs::path journal = WriteJournal(3, 100);
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    const std::string huge = EncodeJournalRecord(TravikRequest("huge", {{"v", std::string(kMaxJournalRecordBytes, 'y')}}));
    for (int i = 0; i < 4; ++i) out << huge;
  }
  CountingSink sink;
  EventJournal::Adopt(store, sink);
  EXPECT_EQ(sink.events, 3u);
  EXPECT_EQ(sink.committed, 1);
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace report
