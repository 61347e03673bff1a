// The analytics SDK's event store and transport against baselines in the same run:
//  - events stored per second by RequestStorage::RecordRequest against raw SQLite inserting the same
//    rows into the same table with the same pragmas (counter ratio_vs_raw_sqlite; goal >= 0.85);
//  - the time 100 queued events take to drain when a reporting process stops, against uploading
//    the same 100 packets one after another on one thread (a real receiver on loopback);
//  - LoadPendingRequests over 100 000 parked rows against the raw select of the same rows.
// Each contender runs interleaved with its baseline after a warm-up; figures are medians of rounds.
#include "report/request_storage.h"
#include "report/tcp_uploader.h"
#include "report/travik_client.h"
#include "report/upload_packet.h"

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "bench_support.h"
#include "sandbox_env.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>
#include <vector>

namespace report {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

void BM_RecordVsRawSqlite(benchmark::State& state) {
  // Every insert waits for the disk, whose delays come in bursts: the two contenders alternate
  // insert by insert, so a burst falls on both alike; each round gives one rate per contender.
  constexpr int kPerRound = 300;
  TravikConfig config;
  config.app_key = "BENCHKEY";
  RequestStorage store;
  store.Init(TempDir("store"), config);
  RawStore raw(platform::HostPath(platform::WidenUtf8(TempDir("raw")) + L"\\raw.db").string());
  std::vector<TravikRequest> requests;
  std::vector<std::string> contents;
  for (int i = 0; i < kPerRound; ++i) {
    requests.emplace_back("jq_imp", MakeParams(i));
    contents.push_back(SerializeParams(requests.back().params));
  }
  const auto round = [&](double& our_rate, double& raw_rate) {
    Clock::duration ours{}, baseline{};
    for (int i = 0; i < kPerRound; ++i) {
      const bool ours_first = i % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const auto start = Clock::now();
        if ((turn == 0) == ours_first) {
          int64_t id = 0;
          store.RecordRequest(requests[i], true, id);
          ours += Clock::now() - start;
        } else {
          raw.Insert(contents[i]);
          baseline += Clock::now() - start;
        }
      }
    }
    our_rate = kPerRound / Seconds(ours);
    raw_rate = kPerRound / Seconds(baseline);
  };
  std::vector<double> our_rates, raw_rates;
  for (auto _ : state) {
    double warm_ours, warm_raw;
    round(warm_ours, warm_raw);
    for (int r = 0; r < kRounds; ++r) {
      our_rates.emplace_back();
      raw_rates.emplace_back();
      round(our_rates.back(), raw_rates.back());
    }
  }
  state.counters["events_per_s"] = Median(our_rates);
  state.counters["raw_events_per_s"] = Median(raw_rates);
  state.counters["ratio_vs_raw_sqlite"] = Median(our_rates) / Median(raw_rates);
}

// One receiver for the transport figures, its endpoint in the settings that child processes read.
class Receiver {
 public:
  Receiver() : keys_(devserver::GenerateRsaKeyPair(1024)), receiver_(keys_.private_pem) {
    port_ = receiver_.Start();
    testsupport::UseSettings({{"report", {{"host", "127.0.0.1"}, {"port", port_}, {"rsa_public_key", keys_.public_pem}}}});
  }
  size_t events() const { return receiver_.Events().size(); }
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
  state.counters["drain_100_ms"] = Median(drains) * 1000;
  state.counters["serial_100_uploads_ms"] = Median(serial) * 1000;
  state.counters["ratio_vs_serial_uploads"] = Median(drains) / Median(serial);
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
  const auto ours = [&] {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(store.LoadPendingRequests().size());
    return Seconds(Clock::now() - start);
  };
  const auto baseline = [&] {
    const auto start = Clock::now();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(raw.db(), query.c_str(), -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
    sqlite3_finalize(select);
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
  state.counters["load_ms"] = Median(loads) * 1000;
  state.counters["raw_select_ms"] = Median(selects) * 1000;
  state.counters["ratio_vs_raw_select"] = Median(loads) / Median(selects);
}

}  // namespace
}  // namespace report

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("event_store/record_vs_raw_sqlite", report::BM_RecordVsRawSqlite)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("transport/drain_100_at_stop", report::BM_DrainAtStop)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("event_store/load_pending_100k_parked", report::BM_LoadPendingWith100kParked)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  return testsupport::SandboxBenchmarkMain(argc, argv);
}
