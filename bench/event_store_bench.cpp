// The analytics SDK's event store and transport against baselines in the same run:
//  - events stored per second by RequestStorage::RecordRequest against raw SQLite inserting the same
//    rows into the same table with the same pragmas (counter ratio_vs_raw_sqlite; goal >= 0.85), on
//    disk and on tmpfs;
//  - the caller's time of TravikClient::Report against one raw SQLite insert with the same pragmas on
//    the file system of the store (report_cost_vs_raw_insert; goal <= 3), on tmpfs, or on disk when
//    KESTRUN_TMPFS_DIR names a folder of a disk;
//  - events a running process delivers per second against the rate the receiver accepts pre-built
//    packets from as many uploaders as the upload pool has (upload_events_per_s_ratio; goal >= 0.5);
//  - the time 100 queued events take to drain when a reporting process stops, against uploading
//    the same 100 packets one after another on one thread (a real receiver on loopback);
//  - LoadPendingRequests over 100 000 parked rows against the raw select of the same rows.
// Each contender runs interleaved with its baseline after a warm-up; figures are medians of rounds.
// A row prints its figures only once its data has landed (the rows in the store and in the raw
// table, the events at the receiver); otherwise it reports an error and no figure.
#include "report/request_storage.h"
#include "report/tcp_uploader.h"
#include "report/travik_client.h"
#include "report/upload_packet.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "bench_support.h"
#include "interleaved_rounds.h"
#include "sandbox_env.h"
#include "report/transport_mgr.h"

#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

namespace report {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Two contenders that alternate call by call, so that a burst of disk delay falls on both alike:
// after a warm-up round, `rounds` rounds of `per_round` calls each (call n gets n), each round giving
// the mean seconds per call of each contender.
struct PerCallSeconds {
  std::vector<double> ours, baseline;
};

PerCallSeconds AlternateCalls(int rounds, int per_round, const std::function<void(int)>& ours,
                              const std::function<void(int)>& baseline) {
  PerCallSeconds seconds;
  for (int round = -1; round < rounds; ++round) {
    Clock::duration ours_time{}, baseline_time{};
    for (int i = 0; i < per_round; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_now = (turn == 0) == (i % 2 == 0);
        const auto start = Clock::now();
        (ours_now ? ours : baseline)(i);
        (ours_now ? ours_time : baseline_time) += Clock::now() - start;
      }
    }
    if (round < 0) continue;  // the warm-up
    seconds.ours.push_back(Seconds(ours_time) / per_round);
    seconds.baseline.push_back(Seconds(baseline_time) / per_round);
  }
  return seconds;
}

// A typical prepared event: about 30 parameters.
EventParams MakeParams(int n) {
  EventParams params;
  for (int i = 0; i < 24; ++i) params["param_" + std::to_string(i)] = "value-" + std::to_string(i * 7919 + n);
  params["event_time"] = "1700000000000";
  params["log_id"] = "8C1E4D7A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
  params["A3"] = "00112233445566778899aabbccddeeff";
  params["seq"] = std::to_string(n);
  return params;
}

std::string TempDir(const std::string& name) {
  return platform::NarrowUtf8(platform::WindowsPathOf(testsupport::MakeTempDir(name)));
}

std::filesystem::path TmpfsHost() {
  const char* base = std::getenv("KESTRUN_TMPFS_DIR");
  return std::filesystem::path(base ? base : "/dev/shm") / ("kestrun-bench-" + std::to_string(::getpid()));
}

// A folder on tmpfs (under KESTRUN_TMPFS_DIR, by default /dev/shm), as a folder of the sandbox's
// drive T:, whose host folder lies there: the stores refuse a path through a link, so a link from
// the sandbox would leave them closed. Empty when there is no such file system.
std::string TmpfsDir(const std::string& name) {
  static const bool drive_made = [] {
    std::error_code ec;
    std::filesystem::create_directories(TmpfsHost(), ec);
    struct statfs fs {};
    if (ec || ::statfs(TmpfsHost().c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
    auto drives = platform::LoadDriveTable();
    platform::DriveInfo tmpfs;
    tmpfs.letter = L'T';
    tmpfs.host = TmpfsHost();
    tmpfs.fixed = false;
    drives.push_back(tmpfs);
    return platform::SaveDriveTableForTesting(drives);
  }();
  const std::wstring folder = L"T:\\" + platform::WidenUtf8(name);
  if (!drive_made || !platform::CreateDirectories(folder)) return {};
  return platform::NarrowUtf8(folder);
}

void RemoveTmpfsDirs() {
  std::error_code ec;
  std::filesystem::remove_all(TmpfsHost(), ec);
}

// The rows of the events table in a store file; none when the file holds no such table (a store
// that never opened).
std::optional<std::int64_t> StoredRows(const std::wstring& db_path) {
  sqlite3* db = nullptr;
  std::optional<std::int64_t> rows;
  if (sqlite3_open_v2(platform::HostPath(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM travik_events", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  }
  sqlite3_close(db);
  return rows;
}

// Fails the row with `what` when the data did not land; true when it did.
bool Landed(benchmark::State& state, bool landed, const std::string& what) {
  if (!landed) state.SkipWithError(what.c_str());
  return landed;
}

// The same table, pragmas and insert as the store, through the SQLite library alone.
class RawStore {
 public:
  explicit RawStore(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_exec(db_,
                 "CREATE TABLE IF NOT EXISTS travik_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
                 "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
                 "last_upload_failed_time INTEGER,running INTEGER);PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO travik_events (event_code, priority, report_count, event_time, event_content, "
                       "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void Insert(const std::string& content) {
    sqlite3_bind_text(insert_, 1, "jq_imp", -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 2, 0);
    sqlite3_bind_int64(insert_, 3, 0);
    sqlite3_bind_int64(insert_, 4, 1700000000000);
    sqlite3_bind_blob(insert_, 5, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, 0);
    sqlite3_bind_int(insert_, 7, 1);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
    benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db_));
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void BM_RecordVsRawSqlite(benchmark::State& state, bool tmpfs) {
  // Every insert waits for the disk: the contenders alternate insert by insert.
  constexpr int kPerRound = 300;
  const std::string store_dir = tmpfs ? TmpfsDir("store") : TempDir("store");
  const std::string raw_dir = tmpfs ? TmpfsDir("raw") : TempDir("raw");
  if (store_dir.empty() || raw_dir.empty()) {
    state.SkipWithError("no tmpfs folder");
    return;
  }
  TravikConfig config;
  config.app_key = "BENCHKEY";
  RequestStorage store;
  if (!Landed(state, store.Init(store_dir, config), "the event store did not open in " + store_dir)) return;
  const std::wstring raw_path = platform::WidenUtf8(raw_dir) + L"\\raw.db";
  RawStore raw(platform::HostPath(raw_path).string());
  std::vector<TravikRequest> requests;
  std::vector<std::string> contents;
  for (int i = 0; i < kPerRound; ++i) {
    requests.emplace_back("jq_imp", MakeParams(i));
    contents.push_back(SerializeParams(requests.back().params));
  }
  PerCallSeconds seconds;
  std::int64_t recorded = 0, inserted = 0;
  for (auto _ : state) {
    seconds = AlternateCalls(
        kRounds, kPerRound,
        [&](int i) {
          int64_t id = 0;
          recorded += store.RecordRequest(requests[i], true, id);
        },
        [&](int i) {
          raw.Insert(contents[i]);
          ++inserted;
        });
  }
  const std::int64_t calls = std::int64_t{kPerRound} * (kRounds + 1);
  if (!Landed(state, recorded == calls && StoredRows(store.path()) == calls,
              "the event store kept " + std::to_string(StoredRows(store.path()).value_or(-1)) + " of " +
                  std::to_string(calls) + " records") ||
      !Landed(state, StoredRows(raw_path) == inserted, "the raw table did not keep every insert")) {
    return;
  }
  const double ours = 1 / testsupport::Median(seconds.ours), baseline = 1 / testsupport::Median(seconds.baseline);
  state.counters["events_per_s"] = ours;
  state.counters["raw_events_per_s"] = baseline;
  state.counters["ratio_vs_raw_sqlite"] = ours / baseline;
}

// One receiver for the transport figures, its endpoint in the settings that child processes read.
class Receiver {
 public:
  Receiver() : keys_(devserver::GenerateRsaKeyPair(1024)), receiver_(keys_.private_pem) {
    port_ = receiver_.Start();
    testsupport::UseSettings({{"report", {{"host", "127.0.0.1"}, {"port", port_}, {"rsa_public_key", keys_.public_pem}}}});
  }
  size_t events() const { return receiver_.Events().size(); }
  bool WaitForEvents(size_t count) const { return receiver_.WaitForEvents(count, std::chrono::minutes(1)); }
  uint16_t port() const { return port_; }

 private:
  devserver::RsaKeyPair keys_;
  devserver::ReportReceiver receiver_;
  uint16_t port_ = 0;
};

// A peer reports 100 events and stops at once: the stop waits for all of them to be uploaded.
double DrainSeconds(int round) {
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(TRAVIK_PEER_PATH) + L"\" report --key DRAIN" +
                         std::to_wstring(round) + L" --count 100 --threads 1 --stop-wait 60000";
  options.capture_output = true;
  auto started = platform::StartProcess(options);
  if (!started.process) return 0;
  std::string line;
  for (char c; ::read(started.process->OutputFd(), &c, 1) == 1 && c != '\n';) line += c;
  const auto start = Clock::now();
  started.process->Wait(120000);
  return Seconds(Clock::now() - start);
}

double SerialUploadSeconds(uint16_t port) {
  const PayloadKeys keys = MakePayloadKeys(LoadReportSettings());
  std::vector<std::string> bodies(100);
  for (int i = 0; i < 100; ++i) BuildUploadPacket("DRAINBASE", "jq_imp", MakeParams(i), keys, bodies[i]);
  TcpUploader uploader;
  const auto start = Clock::now();
  for (const auto& body : bodies) {
    std::string response;
    uploader.Upload("127.0.0.1", port, body, response);
  }
  return Seconds(Clock::now() - start);
}

void BM_DrainAtStop(benchmark::State& state) {
  Receiver receiver;
  std::vector<double> drains, serial;
  for (auto _ : state) {
    DrainSeconds(0);
    SerialUploadSeconds(receiver.port());  // warm-up
    for (int round = 1; round <= 3; ++round) {
      drains.push_back(DrainSeconds(round));
      serial.push_back(SerialUploadSeconds(receiver.port()));
    }
  }
  // 100 events of each drain and of each serial pass, warm-up included.
  if (!Landed(state, receiver.WaitForEvents(800) && receiver.events() == 800, "events went missing or came twice")) {
    return;
  }
  state.counters["drain_100_ms"] = testsupport::Median(drains) * 1000;
  state.counters["serial_100_uploads_ms"] = testsupport::Median(serial) * 1000;
  state.counters["ratio_vs_serial_uploads"] = testsupport::Median(drains) / testsupport::Median(serial);
}

// The SDK of this process, started once with its store on tmpfs (on disk when there is none), and the
// receiver it delivers to.
struct RunningSdk {
  Receiver receiver;
  bool on_tmpfs = false;
  std::string store_dir;
};

RunningSdk& Sdk() {
  static RunningSdk* sdk = [] {
    auto* running = new RunningSdk;  // lives until the exit, where the SDK stops
    running->store_dir = TmpfsDir("sdk");
    running->on_tmpfs = !running->store_dir.empty();
    if (!running->on_tmpfs) running->store_dir = TempDir("sdk");
    TravikConfig config;
    config.app_key = "BENCHSDK";
    config.upload_type = 1;
    config.db_dir = running->store_dir;
    config.stop_wait_ms = 5000;
    TravikClient::InitSDK(config);
    return running;
  }();
  return *sdk;
}

void BM_ReportCostVsRawInsert(benchmark::State& state) {
  // Many short rounds: a call is tens of microseconds, so on a busy machine one round in a few
  // takes a scheduler's time slice of milliseconds on one side; the median of many rounds leaves
  // such a round out where the median of five could not.
  constexpr int kReportRounds = 25, kPerRound = 100;
  RunningSdk& sdk = Sdk();
  RawStore raw(platform::HostPath(platform::WidenUtf8(sdk.on_tmpfs ? TmpfsDir("rawinsert") : TempDir("rawinsert")) +
                                  L"\\raw.db")
                   .string());
  std::vector<EventParams> params;
  std::vector<std::string> contents;
  for (int i = 0; i < kPerRound; ++i) {
    params.push_back(MakeParams(i));
    contents.push_back(SerializeParams(params.back()));
  }
  size_t reported = sdk.receiver.events();
  PerCallSeconds seconds;
  for (auto _ : state) {
    seconds = AlternateCalls(
        kReportRounds, kPerRound,
        [&](int i) {
          TravikClient::Report("jq_imp", params[i], Travik::kPriorityNormal);
          ++reported;
        },
        [&](int i) { raw.Insert(contents[i]); });
  }
  // Real data: the store opened, and every event reported here reached the receiver.
  if (!Landed(state, StoredRows(RequestStorage::GetDbPath(sdk.store_dir, "BENCHSDK")).has_value(),
              "the SDK's event store did not open in " + sdk.store_dir) ||
      !Landed(state, sdk.receiver.WaitForEvents(reported), "reported events did not all arrive")) {
    return;
  }
  const double ours = testsupport::Median(seconds.ours), baseline = testsupport::Median(seconds.baseline);
  state.counters["report_us"] = ours * 1e6;
  state.counters["raw_insert_us"] = baseline * 1e6;
  state.counters["on_tmpfs"] = sdk.on_tmpfs ? 1 : 0;
  state.counters["report_cost_vs_raw_insert"] = ours / baseline;
}

void BM_UploadRateVsReceiver(benchmark::State& state) {
  constexpr int kEvents = 1000;
  RunningSdk& sdk = Sdk();
  const size_t uploaders = TransportMgr::Instance().pool_size();
  const PayloadKeys keys = MakePayloadKeys(LoadReportSettings());
  std::vector<std::string> bodies(kEvents);
  for (int i = 0; i < kEvents; ++i) BuildUploadPacket("BENCHSDK", "jq_imp", MakeParams(i), keys, bodies[i]);
  std::vector<EventParams> params;
  for (int i = 0; i < kEvents; ++i) params.push_back(MakeParams(i));
  size_t expected = sdk.receiver.events();
  bool complete = true;
  // Events reported by the running SDK, per second until the last has arrived.
  const auto delivered = [&] {
    const auto start = Clock::now();
    for (const auto& p : params) TravikClient::Report("jq_imp", p, Travik::kPriorityNormal);
    expected += kEvents;
    complete = sdk.receiver.WaitForEvents(expected) && complete;
    return kEvents / Seconds(Clock::now() - start);
  };
  // The same number of pre-built packets from as many uploaders as the pool has threads.
  const auto accepted = [&] {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < uploaders; ++t) {
      threads.emplace_back([&, t] {
        TcpUploader uploader;
        for (size_t i = t; i < bodies.size(); i += uploaders) {
          std::string response;
          uploader.Upload("127.0.0.1", sdk.receiver.port(), bodies[i], response);
        }
      });
    }
    for (auto& t : threads) t.join();
    expected += kEvents;
    complete = sdk.receiver.WaitForEvents(expected) && complete;
    return kEvents / Seconds(Clock::now() - start);
  };
  std::vector<double> medians;
  for (auto _ : state) medians = testsupport::InterleavedMedians({delivered, accepted}, kRounds);
  if (!Landed(state, StoredRows(RequestStorage::GetDbPath(sdk.store_dir, "BENCHSDK")).has_value(),
              "the SDK's event store did not open in " + sdk.store_dir) ||
      !Landed(state, complete && sdk.receiver.events() == expected, "events went missing or came twice")) {
    return;
  }
  state.counters["delivered_events_per_s"] = medians[0];
  state.counters["receiver_events_per_s"] = medians[1];
  state.counters["upload_events_per_s_ratio"] = medians[0] / medians[1];
}

void BM_LoadPendingWith100kParked(benchmark::State& state) {
  constexpr int kRows = 100000;
  TravikConfig config;
  config.app_key = "PARKEDKEY";
  const std::string dir = TempDir("parked");
  RequestStorage store;
  store.Init(dir, config);
  {
    // Parked rows written in one transaction; the store reads them like any others.
    RawStore fill(platform::HostPath(store.path()).string());
    const std::string content = SerializeParams(MakeParams(0));
    sqlite3_exec(fill.db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) fill.Insert(content);
    sqlite3_exec(fill.db(), "UPDATE travik_events SET running = 0, report_count = 5; COMMIT", nullptr, nullptr, nullptr);
  }
  RawStore raw(platform::HostPath(store.path()).string());
  const std::string query = "SELECT * FROM travik_events WHERE running = 0 AND  ( report_count < 10 OR " +
                            store.BuildBackoffClause(1700000000) +
                            " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10";
  sqlite3_create_function(raw.db(), "POWER", 2, SQLITE_UTF8, nullptr,
                          [](sqlite3_context* c, int, sqlite3_value** v) {
                            sqlite3_result_double(c, std::pow(sqlite3_value_double(v[0]), sqlite3_value_double(v[1])));
                          },
                          nullptr, nullptr);
  // Each load and select must find a full page of the parked rows.
  bool all_found = StoredRows(store.path()) == kRows;
  const auto ours = [&] {
    const auto start = Clock::now();
    all_found = store.LoadPendingRequests().size() == RequestStorage::kLoadLimit && all_found;
    return Seconds(Clock::now() - start);
  };
  const auto baseline = [&] {
    const auto start = Clock::now();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(raw.db(), query.c_str(), -1, &select, nullptr);
    int found = 0;
    while (sqlite3_step(select) == SQLITE_ROW) found += sqlite3_column_int64(select, 0) > 0;
    sqlite3_finalize(select);
    all_found = found == RequestStorage::kLoadLimit && all_found;
    return Seconds(Clock::now() - start);
  };
  std::vector<double> loads, selects;
  for (auto _ : state) {
    ours();
    baseline();
    for (int round = 0; round < kRounds; ++round) {
      loads.push_back(ours());
      selects.push_back(baseline());
    }
  }
  if (!Landed(state, all_found, "the parked rows were not all there to load")) return;
  state.counters["load_ms"] = testsupport::Median(loads) * 1000;
  state.counters["raw_select_ms"] = testsupport::Median(selects) * 1000;
  state.counters["ratio_vs_raw_select"] = testsupport::Median(loads) / testsupport::Median(selects);
}

}  // namespace
}  // namespace report

int main(int argc, char** argv) {
  // First: the payload key is fixed per process by its first packet, and these need the one the
  // receiver of the running SDK reads.
  benchmark::RegisterBenchmark("sdk/report_cost_vs_raw_insert", report::BM_ReportCostVsRawInsert)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("transport/upload_events_per_s_vs_receiver", report::BM_UploadRateVsReceiver)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("event_store/record_vs_raw_sqlite", report::BM_RecordVsRawSqlite, false)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("event_store/record_vs_raw_sqlite_tmpfs", report::BM_RecordVsRawSqlite, true)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("transport/drain_100_at_stop", report::BM_DrainAtStop)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("event_store/load_pending_100k_parked", report::BM_LoadPendingWith100kParked)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  return testsupport::SandboxBenchmarkMain(argc, argv, report::RemoveTmpfsDirs);
}
