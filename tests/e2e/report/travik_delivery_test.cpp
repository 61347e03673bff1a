// Events reported through the SDK reach the report receiver over loopback: from many threads, after
// rejections, across a kill of the reporting process, from two processes sharing one store; and the
// device identifier agrees across real processes of one executable.
#include "identity/device_id.h"
#include "identity/hvmacid.h"
#include "identity/ini_profile.h"
#include "report/event_journal.h"
#include "report/request_storage.h"
#include "report/transport_mgr.h"
#include "report/travik_client.h"

#include "platform/kernel_objects.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "sandbox_env.h"
#include "tests/support/devserver/devserver_program.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace report {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::wstring kPeer = platform::WindowsPathOf(TRAVIK_PEER_PATH);

// One run of the peer program; its output is read line by line.
class Peer {
 public:
  explicit Peer(const std::wstring& arguments, bool de_elevated = false) {
    platform::StartOptions options;
    options.command_line = L"\"" + kPeer + L"\" " + arguments;
    options.capture_output = true;
    options.input_pipe = true;
    options.de_elevated = de_elevated;
    auto started = platform::StartProcess(options);
    EXPECT_EQ(started.error, 0u);
    process_ = std::move(started.process);
  }
  ~Peer() {
    if (process_) Kill();
  }
  std::string ReadLine() {
    std::string line;
    for (char c; process_ && ::read(process_->OutputFd(), &c, 1) == 1 && c != '\n';) line += c;
    return line;
  }
  // Ends its input, so a holding peer stops the SDK and exits; true when it exited with 0.
  bool Finish(unsigned timeout_ms = 30000) {
    process_->CloseInput();
    const bool ended = process_->Wait(timeout_ms) && process_->ExitCode() == 0;
    process_.reset();
    return ended;
  }
  void Kill() {
    process_->Terminate(137);
    process_->Wait(10000);
    process_.reset();
  }
  // SIGKILL, its output left to be read to its end.
  void KillKeepingOutput() { process_->Terminate(137); }

 private:
  std::optional<platform::Process> process_;
};

template <class Predicate>
bool WaitUntil(Predicate done, milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = devserver::GenerateRsaKeyPair(1024);
    ASSERT_FALSE(keys_.private_pem.empty());
    receiver_ = std::make_unique<devserver::ReportReceiver>(keys_.private_pem);
    port_ = receiver_->Start();
    ASSERT_NE(port_, 0);
    UseEndpoint(port_);
  }
  // The settings every process of the test reads: the receiver at `port`, short transport pauses
  // and whatever `travik` adds.
  void UseEndpoint(int port, const nlohmann::json& travik = nlohmann::json::object()) {
    nlohmann::json settings = {{"report", {{"host", "127.0.0.1"}, {"port", port}, {"rsa_public_key", keys_.public_pem}}},
                               {"travik", {{"reload_interval_ms", 400}, {"pass_pause_ms", 50}}}};
    settings["travik"].update(travik);
    testsupport::UseSettings(settings);
  }
  void TearDown() override { receiver_->Stop(); }

  static TravikConfig Config(const std::string& key, int stop_wait_ms = 20000) {
    TravikConfig config;
    config.app_key = key;
    config.upload_type = 1;
    config.storage_enabled = 1;
    config.stop_wait_ms = stop_wait_ms;
    return config;
  }
  // Journal files beside the key's store.
  static std::vector<fs::path> JournalPaths(const std::string& key) {
    const auto store = platform::HostPath(RequestStorage::GetDbPath("", key));
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(store.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(store.filename().string() + ".", 0) == 0 && name.ends_with(".events")) files.push_back(it->path());
    }
    return files;
  }
  static int JournalFiles(const std::string& key) { return static_cast<int>(JournalPaths(key).size()); }
  // The whole events those files hold.
  static size_t JournaledEvents(const std::string& key) {
    size_t events = 0;
    for (const auto& file : JournalPaths(key)) {
      std::ifstream in(file, std::ios::binary);
      events += DecodeJournalRecordsForTesting(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())).size();
    }
    return events;
  }
  static int64_t StoredRows(const std::string& key) {
    const auto path = platform::HostPath(RequestStorage::GetDbPath("", key));
    if (!fs::exists(path)) return -1;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM travik_events").getInt64();
  }
  // The "i" values of the events that arrived with the tag.
  std::multiset<int> Arrived(const std::string& tag = "") const {
    std::multiset<int> seen;
    for (const auto& e : receiver_->Events()) {
      if (e.params.count("tag") && e.params.at("tag") == tag && e.params.count("i")) seen.insert(std::stoi(e.params.at("i")));
    }
    return seen;
  }
  // A peer reports while the receiver never answers and is killed once its events are stored; a
  // second peer of the key, with the receiver answering, must deliver them all and empty the store.
  void KillWhileStoredThenRestart(const std::string& key, const std::wstring& report_arguments, int64_t rows) {
    const std::wstring key_argument = L"report --key " + platform::WidenUtf8(key) + L" ";
    receiver_->SetAnswer(devserver::ReportAnswer::Silence);
    Peer first(key_argument + report_arguments + L" --hold");
    ASSERT_EQ(first.ReadLine(), "reported");
    ASSERT_TRUE(WaitUntil([&] { return StoredRows(key) == rows; }, milliseconds(10000)));
    first.Kill();

    receiver_->SetAnswer(devserver::ReportAnswer::Result0);
    Peer second(key_argument + L"--count 0 --hold");
    ASSERT_EQ(second.ReadLine(), "reported");
    EXPECT_TRUE(WaitUntil([&] { return StoredRows(key) == 0; }, milliseconds(30000)));
    EXPECT_TRUE(second.Finish());
  }
  // A next process of the key delivers events 0 to count-1 with the tag, each exactly once, and
  // leaves neither a row nor a journal file.
  void NextProcessDeliversEachOnce(const std::string& key, const std::string& tag, int count) {
    Peer next(L"report --key " + platform::WidenUtf8(key) + L" --count 0 --hold");
    ASSERT_EQ(next.ReadLine(), "reported");
    EXPECT_TRUE(WaitUntil([&] { return Arrived(tag).size() >= static_cast<size_t>(count) && StoredRows(key) == 0; },
                          milliseconds(60000)));
    EXPECT_TRUE(next.Finish());
    const auto all = Range(count);
    EXPECT_EQ(Arrived(tag), std::multiset<int>(all.begin(), all.end()));
    EXPECT_EQ(JournalFiles(key), 0);
  }
  static std::set<int> Range(int n) {
    std::set<int> all;
    for (int i = 0; i < n; ++i) all.insert(i);
    return all;
  }

  devserver::RsaKeyPair keys_;
  std::unique_ptr<devserver::ReportReceiver> receiver_;
  uint16_t port_ = 0;
};

TEST_F(Delivery, EventsFromManyThreadsArriveIntactAndInSequence) {
  TravikClient::InitSDK(Config("DELIVERYKEY001"));
  constexpr int kEvents = 240, kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = t; i < kEvents; i += kThreads)
        TravikClient::Report("jq_imp", {{"i", std::to_string(i)}, {"thread", std::to_string(t)}, {"text", "a=b&c \xE4\xB8\xAD"}},
                             Travik::kPriorityNormal);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(receiver_->WaitForEvents(kEvents, milliseconds(30000)));
  TravikClient::UninitSDK();

  const auto events = receiver_->Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  std::set<int> seqs, ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.app_key, "DELIVERYKEY001");
    EXPECT_EQ(e.event_code, "jq_imp");
    const int i = std::stoi(e.params.at("i"));
    ids.insert(i);
    seqs.insert(std::stoi(e.params.at("seq")));
    EXPECT_EQ(e.params.at("thread"), std::to_string(i % kThreads));
    EXPECT_EQ(e.params.at("text"), "a%3Db%26c \xE4\xB8\xAD");
    EXPECT_EQ(e.params.at("report_count"), "0");
    EXPECT_EQ(std::to_string(e.event_time), e.params.at("event_time"));
  }
  EXPECT_EQ(ids, Range(kEvents));
  EXPECT_EQ(seqs, Range(kEvents));
  EXPECT_EQ(StoredRows("DELIVERYKEY001"), 0);
}

TEST_F(Delivery, ThreeRejectionsParkAnEventThatComesBackWithItsCount) {
  receiver_->SetAnswer(devserver::ReportAnswer::ResultMinus1);
  TravikClient::InitSDK(Config("PARKKEY"));
  TravikClient::Report("jq_clck", {{"tag", ""}, {"i", "0"}}, Travik::kPriorityNormal);
  ASSERT_TRUE(receiver_->WaitForEvents(3, milliseconds(10000)));
  receiver_->SetAnswer(devserver::ReportAnswer::Result0);
  ASSERT_TRUE(receiver_->WaitForEvents(4, milliseconds(10000)));
  TravikClient::UninitSDK();
  const auto events = receiver_->Events();
  ASSERT_EQ(events.size(), 4u);
  for (size_t n = 0; n < events.size(); ++n) {
    EXPECT_EQ(events[n].params.at("report_count"), std::to_string(n));
    EXPECT_EQ(events[n].params.at("log_id"), events[0].params.at("log_id"));
  }
  EXPECT_EQ(StoredRows("PARKKEY"), 0);
}

TEST_F(Delivery, AnEventReportedBeforeInitTravelsUnderTheConfiguration) {
  TravikClient::Report("early", {{"tag", ""}, {"i", "0"}}, Travik::kPriorityNormal);
  TravikClient::InitSDK(Config("EARLYKEY"));
  TravikConfig other = Config("OTHERKEY");
  other.upload_type = 0;
  TravikClient::InitSDK(other);  // the transport runs: the configuration stays
  EXPECT_EQ(TravikClient::config().app_key, "EARLYKEY");
  EXPECT_EQ(TravikClient::config().upload_type, 1);
  ASSERT_TRUE(receiver_->WaitForEvents(1, milliseconds(10000)));
  TravikClient::UninitSDK();
  const auto events = receiver_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].app_key, "EARLYKEY");
  EXPECT_EQ(events[0].event_code, "early");
  EXPECT_EQ(events[0].params.at("report_count"), "0");
  EXPECT_EQ(StoredRows("EARLYKEY"), 0);
}

TEST_F(Delivery, StopIsBoundedAndLeavesUnsentEventsStored) {
  receiver_->SetAnswer(devserver::ReportAnswer::Silence);
  TravikClient::InitSDK(Config("STOPKEY", 1000));
  for (int i = 0; i < 3; ++i) TravikClient::Report("jq_imp", {{"i", std::to_string(i)}}, Travik::kPriorityNormal);
  ASSERT_TRUE(receiver_->WaitForEvents(2, milliseconds(5000)));
  const auto start = steady_clock::now();
  TravikClient::UninitSDK();
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(900));  // the silent receiver never drains the queue: the whole stop wait
  // Bounded: ten times the stop wait, and far below the 20 s stop wait of Config's default or a
  // stop that waited for the silent receiver.
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_EQ(StoredRows("STOPKEY"), 3);
  // Reported after the stop: kept for the next process when this one exits.
  TravikClient::Report("jq_imp", {{"i", "3"}}, Travik::kPriorityNormal);
}

TEST_F(Delivery, AKilledReporterLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(KillWhileStoredThenRestart("KILLKEY", L"--count 40 --threads 4 --tag kill", 40));
  const auto arrived = Arrived("kill");
  EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()), Range(40));
}

TEST_F(Delivery, EventsReportedAfterTheStopAreKeptForTheNextProcess) {
  Peer stopped(L"report --key LATEKEY --count 0 --late 2 --tag late");
  ASSERT_EQ(stopped.ReadLine(), "reported");
  EXPECT_TRUE(stopped.Finish());
  EXPECT_EQ(StoredRows("LATEKEY"), 2);
  EXPECT_TRUE(Arrived("late").empty());

  Peer next(L"report --key LATEKEY --count 0 --hold");
  ASSERT_EQ(next.ReadLine(), "reported");
  EXPECT_TRUE(WaitUntil([] { return StoredRows("LATEKEY") == 0; }, milliseconds(20000)));
  EXPECT_TRUE(next.Finish());
  EXPECT_EQ(Arrived("late"), (std::multiset<int>{0, 1}));
}

TEST_F(Delivery, TwoProcessesShareOneStore) {
  // Both hold until every event arrived: a stop bounded by its wait rightly leaves what it has not
  // sent yet in the store, which on a loaded machine may be some of these.
  Peer a(L"report --key SHAREDKEY --count 100 --threads 2 --tag a --hold");
  Peer b(L"report --key SHAREDKEY --count 100 --threads 2 --tag b --hold");
  ASSERT_EQ(a.ReadLine(), "reported");
  ASSERT_EQ(b.ReadLine(), "reported");
  EXPECT_TRUE(WaitUntil([&] { return Arrived("a").size() >= 100 && Arrived("b").size() >= 100 && StoredRows("SHAREDKEY") == 0; },
                        milliseconds(60000)));
  EXPECT_TRUE(a.Finish());
  EXPECT_TRUE(b.Finish());
  const auto all = Range(100);
  EXPECT_EQ(Arrived("a"), std::multiset<int>(all.begin(), all.end()));
  EXPECT_EQ(Arrived("b"), std::multiset<int>(all.begin(), all.end()));
  EXPECT_EQ(StoredRows("SHAREDKEY"), 0);
}

TEST_F(Delivery, AnEventWithC080SurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(KillWhileStoredThenRestart("C080KEY", L"--count 1 --tag c0 --value-hex C080", 1));
  // Sent from the store, where it is kept as text: each byte that is not UTF-8 became U+FFFD. (The
  // killed process's own attempt may have arrived too, with the bytes as they were.)
  std::vector<std::string> values;
  for (const auto& e : receiver_->Events()) {
    if (e.params.at("tag") == "c0") values.push_back(e.params.at("value"));
  }
  EXPECT_NE(std::find(values.begin(), values.end(), "\xEF\xBF\xBD\xEF\xBF\xBD"), values.end());
  for (const auto& v : values) EXPECT_TRUE(v == "\xC0\x80" || v == "\xEF\xBF\xBD\xEF\xBF\xBD") << v;
}

// An answer that is empty or cannot be read proves nothing: the event is tried again and parked,
// and arrives once the receiver answers.
TEST_F(Delivery, EmptyAndGarbageAnswersKeepTheRows) {
  for (const auto answer : {devserver::ReportAnswer::CloseAtOnce, devserver::ReportAnswer::Garbage}) {
    const std::string key = answer == devserver::ReportAnswer::Garbage ? "GARBAGEKEY" : "EMPTYKEY";
    SCOPED_TRACE(key);
    receiver_->SetAnswer(answer);
    const size_t before = receiver_->Events().size();
    Peer peer(L"report --key " + platform::WidenUtf8(key) + L" --count 2 --tag " + platform::WidenUtf8(key) + L" --hold");
    ASSERT_EQ(peer.ReadLine(), "reported");
    ASSERT_TRUE(receiver_->WaitForEvents(before + 6, milliseconds(10000)));  // three attempts each
    EXPECT_EQ(StoredRows(key), 2);
    receiver_->SetAnswer(devserver::ReportAnswer::Result0);
    EXPECT_TRUE(WaitUntil([&] { return StoredRows(key) == 0; }, milliseconds(20000)));
    EXPECT_TRUE(peer.Finish());
    // Each attempt carries the number of attempts before it. Three bad answers park the event; a
    // parked one taken back by a reload before the receiver turned good is answered badly again, so
    // how many attempts each event makes depends on timing. Whatever it is, they count 0, 1, 2, ...
    // without a gap or a repeat, at least four of them, the last one answered well (its row is gone).
    std::map<std::string, std::vector<int>> counts;
    for (const auto& e : receiver_->Events()) {
      if (e.params.at("tag") == key) counts[e.params.at("i")].push_back(std::stoi(e.params.at("report_count")));
    }
    ASSERT_EQ(counts.size(), 2u);
    for (auto& [i, attempts] : counts) {
      std::sort(attempts.begin(), attempts.end());
      std::vector<int> expected(std::max<size_t>(attempts.size(), 4));
      for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int>(n);
      EXPECT_EQ(attempts, expected) << "event " << i;
    }
  }
}

// Reported events are on disk when Report returns: a kill before the worker's next pass, which here
// is seconds away, loses none of them.
TEST_F(Delivery, AKillRightAfterReportLosesNothing) {
  UseEndpoint(port_, {{"pass_pause_ms", 20000}});
  Peer killed(L"report --key JOURNALKEY --count 30 --threads 3 --tag j --hold");
  ASSERT_EQ(killed.ReadLine(), "reported");
  killed.Kill();
  EXPECT_TRUE(Arrived("j").empty());

  UseEndpoint(port_);
  NextProcessDeliversEachOnce("JOURNALKEY", "j", 30);
}

// Another connection holds the store's write lock for the whole life of a reporting process: its
// stop still ends within its stop wait, and the next process delivers every event once.
TEST_F(Delivery, AStoreLockedForAProcessesLifeBoundsItsStopAndLosesNothing) {
  UseEndpoint(port_, {{"store_busy_timeout_ms", 1000}});
  Peer creating(L"report --key LOCKKEY --count 0");
  ASSERT_EQ(creating.ReadLine(), "reported");
  ASSERT_TRUE(creating.Finish());
  {
    SQLite::Database lock(platform::HostPath(RequestStorage::GetDbPath("", "LOCKKEY")).string(), SQLite::OPEN_READWRITE);
    lock.exec("BEGIN EXCLUSIVE");
    Peer locked(L"report --key LOCKKEY --count 20 --threads 2 --tag locked --stop-wait 1500");
    ASSERT_EQ(locked.ReadLine(), "reported");
    const std::string stopped = locked.ReadLine();
    ASSERT_EQ(stopped.rfind("stopped ", 0), 0u) << stopped;
    EXPECT_LE(std::stoi(stopped.substr(8)), 1500 + 300);
    EXPECT_TRUE(locked.Finish());
    lock.exec("COMMIT");
  }
  EXPECT_EQ(StoredRows("LOCKKEY"), 0);
  EXPECT_TRUE(Arrived("locked").empty());

  NextProcessDeliversEachOnce("LOCKKEY", "locked", 20);
}

// Processes that exit without stopping the SDK, while their events are in flight and some uploads
// are refused, neither crash nor lose an event.
TEST_F(Delivery, ExitWithoutUninitNeitherCrashesNorLoses) {
  constexpr int kRuns = 20, kEvents = 30;
  for (int run = 0; run < kRuns; ++run) {
    receiver_->SetAnswer(run % 2 ? devserver::ReportAnswer::ResultMinus1 : devserver::ReportAnswer::Result0);
    Peer peer(L"report --key EXITKEY --count " + std::to_wstring(kEvents) + L" --threads 2 --stop-wait 200 --no-uninit --tag x" +
              std::to_wstring(run));
    ASSERT_EQ(peer.ReadLine(), "reported");
    EXPECT_TRUE(peer.Finish()) << "run " << run;
  }
  receiver_->SetAnswer(devserver::ReportAnswer::Result0);
  Peer next(L"report --key EXITKEY --count 0 --hold");
  ASSERT_EQ(next.ReadLine(), "reported");
  EXPECT_TRUE(WaitUntil([&] { return StoredRows("EXITKEY") == 0 && JournalFiles("EXITKEY") == 0; }, milliseconds(60000)));
  EXPECT_TRUE(next.Finish());
  for (int run = 0; run < kRuns; ++run) {
    const auto arrived = Arrived("x" + std::to_string(run));
    EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()), Range(kEvents)) << "run " << run;
  }
}

// Elevated and de-elevated processes of the one user. As root, the user is played by another host
// account, so the de-elevated peers really are another account; elsewhere there is nothing to see.
class ElevatedAndDeElevated : public Delivery {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start de-elevated processes as another account";
    platform::MachineProfile profile;
    profile.user_uid = 65534;
    profile.user_gid = 65534;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
    Delivery::SetUp();
  }
  static std::wstring AppData() { return platform::GetKnownFolder(platform::KnownFolder::RoamingAppData); }
  // Fails when a file or folder the SDK made is not the user's, or anyone else may use it.
  static void ExpectUsers(const std::wstring& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(platform::HostPath(path).c_str(), &st), 0) << platform::NarrowUtf8(path);
    EXPECT_EQ(st.st_uid, platform::SandboxUser().uid) << platform::NarrowUtf8(path);
    EXPECT_EQ(st.st_gid, platform::SandboxUser().gid) << platform::NarrowUtf8(path);
    EXPECT_EQ(st.st_mode & 077, 0u) << platform::NarrowUtf8(path);
  }
  static int64_t RunningRows(const std::string& key) {
    SQLite::Database db(platform::HostPath(RequestStorage::GetDbPath("", key)).string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM travik_events WHERE running = 1").getInt64();
  }
};

// One process makes the store and dies with events in flight; one of the other kind adds its own and
// dies too; then both kinds report at once. Whoever made the store, the other writes it, takes over
// the marks of the dead and delivers everything; what the live ones report arrives exactly once.
TEST_F(ElevatedAndDeElevated, ShareOneStore) {
  for (const bool creator_de_elevated : {false, true}) {
    SCOPED_TRACE(creator_de_elevated ? "made de-elevated" : "made elevated");
    const std::string key = creator_de_elevated ? "MIXKEYD" : "MIXKEYE";
    const std::wstring report = L"report --key " + platform::WidenUtf8(key) + L" --hold ";
    const std::string tag = key + "_";
    receiver_->SetAnswer(devserver::ReportAnswer::Silence);
    Peer creator(report + L"--count 20 --threads 2 --tag " + platform::WidenUtf8(tag) + L"first", creator_de_elevated);
    ASSERT_EQ(creator.ReadLine(), "reported");
    ASSERT_TRUE(WaitUntil([&] { return StoredRows(key) == 20 && RunningRows(key) > 0; }, milliseconds(10000)));
    creator.Kill();
    const std::wstring store = RequestStorage::GetDbPath("", key);
    for (const auto& path : {AppData() + L"\\Corvane", AppData() + L"\\Corvane\\travik", store, store + L"-wal",
                             store + L"-shm", AppData() + L"\\Corvane\\travik\\GlobalMgr.db"})
      ExpectUsers(path);

    Peer other(report + L"--count 20 --tag " + platform::WidenUtf8(tag) + L"second", !creator_de_elevated);
    ASSERT_EQ(other.ReadLine(), "reported");
    ASSERT_TRUE(WaitUntil([&] { return StoredRows(key) == 40; }, milliseconds(10000)));
    other.Kill();

    receiver_->SetAnswer(devserver::ReportAnswer::Result0);
    Peer elevated(report + L"--count 50 --threads 2 --tag " + platform::WidenUtf8(tag) + L"e", false);
    Peer de_elevated(report + L"--count 50 --threads 2 --tag " + platform::WidenUtf8(tag) + L"d", true);
    ASSERT_EQ(elevated.ReadLine(), "reported");
    ASSERT_EQ(de_elevated.ReadLine(), "reported");
    EXPECT_TRUE(WaitUntil([&] { return StoredRows(key) == 0; }, milliseconds(30000)));
    EXPECT_TRUE(elevated.Finish());
    EXPECT_TRUE(de_elevated.Finish());

    // The dead processes' own attempts may have arrived as well: those are compared as sets.
    for (const char* dead : {"first", "second"}) {
      const auto arrived = Arrived(tag + dead);
      EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()), Range(20)) << dead;
    }
    const auto all = Range(50);
    EXPECT_EQ(Arrived(tag + "e"), std::multiset<int>(all.begin(), all.end()));
    EXPECT_EQ(Arrived(tag + "d"), std::multiset<int>(all.begin(), all.end()));
  }
}

// The store's owner name is one object for both kinds: a de-elevated copy started while an elevated
// one owns the key leaves the elevated one's running marks alone, and the elevated side sees a
// de-elevated owner and its death.
TEST_F(ElevatedAndDeElevated, TheOwnerMutexAndItsRunningMarksAreShared) {
  RequestStorage owner;
  ASSERT_TRUE(owner.Init("", Config("MARKKEY")));
  for (int i = 0; i < 3; ++i) {
    int64_t id = 0;
    ASSERT_TRUE(owner.RecordRequest(TravikRequest("jq_imp", {{"tag", "mark"}, {"i", std::to_string(i)}}), true, id));
  }
  Peer marks(L"report --key MARKKEY --count 1 --tag peer --hold", /*de_elevated=*/true);
  ASSERT_EQ(marks.ReadLine(), "reported");
  ASSERT_TRUE(receiver_->WaitForEvents(1, milliseconds(10000)));  // its own event goes out
  std::this_thread::sleep_for(milliseconds(1500));                 // several reloads of the peer
  EXPECT_EQ(Arrived("peer"), (std::multiset<int>{0}));
  EXPECT_TRUE(Arrived("mark").empty());
  EXPECT_EQ(RunningRows("MARKKEY"), 3);
  EXPECT_TRUE(marks.Finish());

  Peer holder(L"report --key MUTEXKEY --count 0 --hold", /*de_elevated=*/true);
  ASSERT_EQ(holder.ReadLine(), "reported");
  platform::KernelMutex name;
  ASSERT_TRUE(name.Create(L"TTravikClient_MUTEXKEY", /*initial_owner=*/true));
  EXPECT_TRUE(name.already_existed());
  EXPECT_EQ(name.Wait(0), platform::WaitResult::kTimeout);
  holder.Kill();
  EXPECT_EQ(name.Wait(0), platform::WaitResult::kAbandoned);
}

// A de-elevated process that cannot reach the store's folder at its start (the folder above it is
// briefly not the user's) keeps its events in a journal beside the store as soon as it can reach
// it, although the store itself stays locked: a kill then loses none of them.
TEST_F(ElevatedAndDeElevated, TheJournalFindsTheStoresFolderOnceItCanBeReached) {
  UseEndpoint(port_, {{"store_busy_timeout_ms", 1000}});
  Peer creating(L"report --key FOLDERKEY --count 0");
  ASSERT_EQ(creating.ReadLine(), "reported");
  ASSERT_TRUE(creating.Finish());
  const fs::path corvane = platform::HostPath(AppData() + L"\\Corvane");
  ASSERT_EQ(::chown(corvane.c_str(), 0, 0), 0);
  {
    SQLite::Database lock(platform::HostPath(RequestStorage::GetDbPath("", "FOLDERKEY")).string(), SQLite::OPEN_READWRITE);
    lock.exec("BEGIN EXCLUSIVE");
    Peer cut_off(L"report --key FOLDERKEY --count 10 --tag folder --hold", /*de_elevated=*/true);
    ASSERT_EQ(cut_off.ReadLine(), "reported");
    std::this_thread::sleep_for(milliseconds(300));  // passes that find no folder
    EXPECT_EQ(JournalFiles("FOLDERKEY"), 0);
    ASSERT_EQ(::chown(corvane.c_str(), platform::SandboxUser().uid, platform::SandboxUser().gid), 0);
    // The events are written one by one once the folder is there: the kill comes after the last.
    EXPECT_TRUE(WaitUntil([] { return JournaledEvents("FOLDERKEY") == 10; }, milliseconds(10000)));
    cut_off.Kill();
    lock.exec("COMMIT");
  }
  EXPECT_TRUE(Arrived("folder").empty());

  NextProcessDeliversEachOnce("FOLDERKEY", "folder", 10);
}

// The log number ("A100") lives in the user's INI file and counts on whichever kind of process reports.
TEST_F(ElevatedAndDeElevated, TheLogNumberCountsOnAcrossBothKinds) {
  size_t reported = 0;
  for (const bool de_elevated : {false, true, false, true}) {
    Peer peer(L"report --key LOGKEY --count 2 --tag log --hold", de_elevated);
    ASSERT_EQ(peer.ReadLine(), "reported");
    // Each process holds until its events arrive: on a loaded machine its bounded stop could end
    // first and leave them to a next process the test starts only after the wait.
    reported += 2;
    ASSERT_TRUE(receiver_->WaitForEvents(reported, milliseconds(30000)));
    EXPECT_TRUE(peer.Finish());
  }
  std::vector<int64_t> log_ids;
  for (const auto& e : receiver_->Events()) log_ids.push_back(std::stoll(e.params.at("A100")));
  std::sort(log_ids.begin(), log_ids.end());
  ASSERT_EQ(log_ids.size(), 8u);
  for (size_t n = 1; n < log_ids.size(); ++n) EXPECT_EQ(log_ids[n], log_ids[0] + static_cast<int64_t>(n));
  const std::wstring folder = AppData() + L"\\Corvane\\TravikConfig";
  ExpectUsers(folder);
  ExpectUsers(folder + L"\\LOGKEY.ini");
}

// A producer of the fault run: a peer, and the events its output says Report returned for.
struct Producer {
  std::unique_ptr<Peer> peer;
  std::thread reader;
  std::mutex mutex;
  std::set<int> recorded;
  bool ended = false;  // its output ended: it exited or was killed
};

// Four producers, two of each kind, report 10 000 events on one key while the receiver, a process of
// its own, is killed and restarted at random and two producers are killed at random; then one
// process drains with the receiver up. Every event a producer saw Report return for arrives; an
// event arrives twice only for an upload in flight at a kill.
TEST_F(ElevatedAndDeElevated, NoRecordedEventIsLostThroughKillsOfReceiverAndProducers) {
  constexpr int kProducers = 4, kPerProducer = 2500;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto between = [&](int low, int high) { return milliseconds(std::uniform_int_distribution<int>(low, high)(random)); };

  receiver_->Stop();
  const fs::path dir = testsupport::MakeTempDir("faults");
  const fs::path key_file = dir / "report.pem", log = dir / "received.jsonl";
  std::ofstream(key_file) << keys_.private_pem;
  int receiver_starts = 0;
  const auto start_receiver = [&](int port) {
    const fs::path run = dir / ("receiver" + std::to_string(receiver_starts++));
    fs::create_directories(run);
    std::vector<std::string> args = {"--report-key", key_file.string(), "--report-log", log.string()};
    if (port != 0) args.insert(args.end(), {"--report-port", std::to_string(port)});
    return std::make_unique<devserver::testing::DevServerProgram>(run, args);
  };
  auto receiver = start_receiver(0);
  ASSERT_TRUE(receiver->ports.is_object());
  const int port = receiver->ports["report"];
  UseEndpoint(port, {{"upload_attempt_ms", 2000}});

  std::vector<std::unique_ptr<Producer>> producers;
  for (int p = 0; p < kProducers; ++p) {
    auto producer = std::make_unique<Producer>();
    producer->peer = std::make_unique<Peer>(L"report --key FAULTKEY --count " + std::to_wstring(kPerProducer) +
                                                L" --tag f" + std::to_wstring(p) +
                                                L" --pace-us 1000 --print-each --stop-wait 2000",
                                            /*de_elevated=*/p % 2 == 1);
    producer->reader = std::thread([&producer = *producer] {
      std::string line;
      while (!(line = producer.peer->ReadLine()).empty()) {
        std::lock_guard lock(producer.mutex);
        if (line.rfind("r ", 0) == 0) producer.recorded.insert(std::stoi(line.substr(2)));
      }
      std::lock_guard lock(producer.mutex);
      producer.ended = true;
    });
    producers.push_back(std::move(producer));
  }
  const auto any_running = [&] {
    for (auto& p : producers) {
      std::lock_guard lock(p->mutex);
      if (!p->ended) return true;
    }
    return false;
  };

  // An elevated (0) and a de-elevated (1) producer die at random moments of their run.
  const auto start = steady_clock::now();
  std::vector<std::pair<steady_clock::time_point, int>> deaths = {{start + between(300, 2500), 0},
                                                                   {start + between(300, 2500), 1}};
  // The receiver goes down a bounded number of times: every outage costs the events in the store
  // attempts, and past ten attempts an event waits out a back-off of a minute and more.
  constexpr int kReceiverKills = 8;
  int receiver_kills = 0;
  while (any_running() && steady_clock::now() - start < milliseconds(120000)) {
    std::this_thread::sleep_for(between(150, 700));
    for (auto& [when, who] : deaths) {
      // Killed while it reports: a slow start does not make it die before its first event.
      const bool reporting = who >= 0 && [&producer = *producers[who]] {
        std::lock_guard lock(producer.mutex);
        return !producer.recorded.empty();
      }();
      if (reporting && steady_clock::now() >= when) {
        producers[who]->peer->KillKeepingOutput();
        who = -1;
      }
    }
    if (receiver_kills == kReceiverKills) continue;
    receiver->Kill();
    ++receiver_kills;
    std::this_thread::sleep_for(between(50, 300));
    receiver = start_receiver(port);
    ASSERT_TRUE(receiver->ports.is_object());
  }
  for (auto& p : producers) p->reader.join();
  for (int p = 2; p < kProducers; ++p) EXPECT_TRUE(producers[p]->peer->Finish()) << "producer " << p;

  Peer drain(L"report --key FAULTKEY --count 0 --hold");
  ASSERT_EQ(drain.ReadLine(), "reported");
  EXPECT_TRUE(WaitUntil([] { return StoredRows("FAULTKEY") == 0 && JournalFiles("FAULTKEY") == 0; },
                        milliseconds(200000)));
  EXPECT_TRUE(drain.Finish());
  receiver->Stop();

  std::map<std::string, std::map<int, int>> arrived;  // tag -> i -> times
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event["app_key"] != "FAULTKEY") continue;
    ++arrived[event["params"]["tag"].get<std::string>()][std::stoi(event["params"]["i"].get<std::string>())];
  }
  int duplicates = 0, recorded = 0;
  for (int p = 0; p < kProducers; ++p) {
    const std::string tag = "f" + std::to_string(p);
    const auto& seen = arrived[tag];
    if (p >= 2) {
      EXPECT_EQ(producers[p]->recorded.size(), static_cast<size_t>(kPerProducer)) << tag;
    }
    EXPECT_FALSE(producers[p]->recorded.empty()) << tag;
    recorded += static_cast<int>(producers[p]->recorded.size());
    std::vector<int> missing;
    for (const int i : producers[p]->recorded) {
      if (!seen.count(i)) missing.push_back(i);
    }
    EXPECT_TRUE(missing.empty()) << tag << ": " << missing.size() << " missing, from " << missing.front() << " to "
                                 << missing.back() << " of " << producers[p]->recorded.size() << " recorded";
    for (const auto& [i, times] : seen) duplicates += times - 1;
  }
  // At most the uploads in flight at each kill, and at each stop that cut its uploads off: every
  // producer has at most a pool's worth.
  const int kills = receiver_kills + 2 + 2;
  const int bound = kills * kProducers * static_cast<int>(PoolSizeFor(std::thread::hardware_concurrency()));
  EXPECT_LE(duplicates, bound);
  std::printf("fault run: %d recorded, %d receiver kills, %d duplicates (bound %d)\n", recorded, receiver_kills,
              duplicates, bound);
}

// A sysfs tree that gives every process the same machine.
fs::path FactsTree() {
  const fs::path root = testsupport::MakeTempDir("facts");
  const fs::path net = root / "sys/class/net/eth0";
  fs::create_directories(net / "device");
  std::ofstream(net / "type") << "1\n";
  std::ofstream(net / "ifindex") << "2\n";
  std::ofstream(net / "address") << "02:11:22:33:44:55\n";
  fs::create_symlink("../../../../bus/pci", net / "device" / "subsystem");
  fs::create_directories(root / "sys/block/sda/device");
  std::ofstream(root / "sys/block/sda/device/serial") << "FIXTURE-SERIAL\n";
  return root;
}

class PeerSection {
 public:
  PeerSection() {
    EXPECT_TRUE(mapping_.Create(identity::IdentifierSectionName(kPeer), identity::kIdentifierSectionSize));
    view_ = mapping_.Map();
    EXPECT_TRUE(view_);
  }
  uint8_t state() const { return std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(view_.data())).load(); }
  void Close() {
    view_.Unmap();
    mapping_.Close();
  }

 private:
  platform::KernelFileMapping mapping_;
  platform::MappedView view_;
};

// The facts the peer reads from a tree, its processor brand included.
class PeerFacts : public identity::SysfsMachineFacts {
 public:
  using identity::SysfsMachineFacts::SysfsMachineFacts;
  std::string CpuBrand() const override { return "Fixture CPU @ 3.00GHz"; }
};

TEST(DeviceIdAcrossProcesses, OneComputationIsSharedAndTheRecordKeepsIt) {
  const fs::path root = FactsTree();
  const std::wstring facts = L" --facts-root \"" + platform::WindowsPathOf(root) + L"\"";
  std::string first_id, second_id;
  {
    PeerSection section;
    Peer computing(L"device-id --slow-ms 1500" + facts);
    ASSERT_TRUE(WaitUntil([&] { return section.state() == identity::kIdentifierComputing; }, milliseconds(5000)));
    const auto start = steady_clock::now();
    Peer waiting(L"device-id" + facts);
    second_id = waiting.ReadLine();
    EXPECT_GT(steady_clock::now() - start, milliseconds(500));  // it waited for the first
    first_id = computing.ReadLine();
    EXPECT_EQ(section.state(), identity::kIdentifierReady);
  }
  EXPECT_TRUE(std::regex_match(first_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(second_id, first_id);
  // With the section gone, a new copy computes again and arrives at the same value.
  EXPECT_EQ(Peer(L"device-id" + facts).ReadLine(), first_id);
  // So does this process, another executable, from the same machine facts and record.
  identity::DeviceIdBytes here{};
  HVMacID::CSeqIDGenerator().Generate(here, PeerFacts(root));
  EXPECT_EQ(identity::LowerHex(here.data(), here.size()), first_id);
}

// The bound is long beside a copy's start on a loaded machine, and short beside the dead copy's work.
TEST(DeviceIdAcrossProcesses, ACopyKilledWhileComputingDelaysTheNextOnlyByTheBound) {
  testsupport::UseSettings({{"travik", {{"identifier_wait_ms", 10000}}}});
  const std::wstring facts = L" --facts-root \"" + platform::WindowsPathOf(FactsTree()) + L"\"";
  PeerSection section;  // keeps the section, and its state 255, after the kill
  Peer dying(L"device-id --slow-ms 60000" + facts);
  ASSERT_TRUE(WaitUntil([&] { return section.state() == identity::kIdentifierComputing; }, milliseconds(5000)));
  dying.Kill();

  const auto start = steady_clock::now();
  const std::string id = Peer(L"device-id" + facts).ReadLine();
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(10000));
  EXPECT_LT(took, milliseconds(40000));  // not the dead copy's minute
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // That copy published the value: the next one does not wait out the bound again.
  const auto again = steady_clock::now();
  EXPECT_EQ(Peer(L"device-id" + facts).ReadLine(), id);
  EXPECT_LT(steady_clock::now() - again, milliseconds(10000));
  EXPECT_EQ(section.state(), identity::kIdentifierReady);
  section.Close();
  EXPECT_EQ(Peer(L"device-id" + facts).ReadLine(), id);
}

}  // namespace
}  // namespace report
