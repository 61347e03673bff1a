// Adopting the journal files an ended process left: a file may be the user's, so its size decides
// neither the memory nor whether it is read at all, and only a file of the adopter's account alone
// is read.
#include "report/event_journal.h"

#include "platform/paths.h"
#include "platform/text.h"
#include "resident_memory.h"
#include "sandbox_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
  fs::path WriteJournal(size_t count, size_t value_bytes, const std::string& name = "tv_KEY_0e.db.99999-0.events") {
    const fs::path path = folder / name;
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

// Root's own folders hold only root's files: the journal an elevated process writes beside a store
// outside the user's folders is root's alone, and a journal there that another account owns or may
// write is left unread, nothing of it stored as root's.
TEST_F(JournalAdoption, OnlyAJournalOfTheAdoptersAccountAloneIsAdopted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  Use(uint64_t{64} << 20);
  {
    EventJournal journal;
    ASSERT_TRUE(journal.Open(store));
    ASSERT_TRUE(journal.Append(TravikRequest("root's", {})));
  }
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(folder)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(written[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's folder, root's file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Planted {
    const char* what;
    uid_t uid;
    mode_t mode;
  };
  const Planted planted[] = {{"the user's", 65534, 0600}, {"root's, group-writable", 0, 0620},
                             {"root's, writable by others", 0, 0602}};
  std::vector<fs::path> planted_paths;
  for (const Planted& p : planted) {
    const fs::path path = WriteJournal(3, 10, "tv_KEY_0e.db.9999" + std::to_string(planted_paths.size()) + "-0.events");
    ASSERT_EQ(chown(path.c_str(), p.uid, p.uid), 0);
    ASSERT_EQ(chmod(path.c_str(), p.mode), 0);
    planted_paths.push_back(path);
  }
  CountingSink sink;
  EventJournal::Adopt(store, sink);
  EXPECT_EQ(sink.events, 1u) << "root's own journal only";
  EXPECT_FALSE(fs::exists(written[0]));
  for (size_t i = 0; i < planted_paths.size(); ++i) EXPECT_TRUE(fs::exists(planted_paths[i])) << planted[i].what;
}

}  // namespace
}  // namespace report
