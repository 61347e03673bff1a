// Transport speed between two real processes, each figure against a Unix-domain socket doing the
// same work in the same run: one-way latency and round trip of a 64-byte message (ping-pong), and
// throughput at 64 B, 1 KiB, 100 KiB and at a size that travels as fragments (stream). Each pair
// warms up once and then runs in interleaved rounds; the figures are the medians of the rounds, and
// the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
#include "platform/safe_files.h"
#include "interleaved_rounds.h"
#include "bench_support.h"
#include "sandbox_env.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/ipc/stress_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using ipc::testing::PeerProcess;

// The number of ping-pong exchanges per measured run on both transports; per-trip figures are
// total time divided by this count.
constexpr int kRoundTrips = 20000;
constexpr size_t kPingSize = 64;

// Returns elapsed steady-clock time as a double count of nanoseconds, so per-message divisions
// keep their fraction.
double NanosSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Runs `child` in a forked process on one end of a stream socket pair; returns the other end.
template <class F>
int ForkSocketPeer(pid_t& pid, F child) {
  // Returns -1 without forking when the socket pair cannot be made. The child closes the parent's
  // end, and _exit skips the exit handlers and static destructors copied from the parent. The
  // parent closes the child's end, so the child's exit reads as end of stream.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

// The number of measured rounds per contender; printed figures are the medians of these.
constexpr int kRounds = 5;

struct Figures {
  double shm = 0;
  double socket = 0;
  double extra_shm = 0;     // one-way latency of the round-trip runs
  double extra_socket = 0;
};

// Figures by label, filled by the benchmarks and read by PrintRatios. A label absent here reads
// back as zeros through operator[].
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

// Nanoseconds per round trip of a 64-byte message to an echo peer; `one_way` gets the peer's mean.
double ShmRoundTrip(double& one_way) {
  // The reply channel is connected as a receiver before the echo peer starts, since a receiver
  // sees only messages sent while it is connected. The peer's "ready" line gates the first ping. A
  // return of 0 marks a failed run.
  ipc::ShmChannel pong("bench_pong", false);
  pong.Connect(true);
  PeerProcess echo({"echo", "bench_ping", "bench_pong", "0", std::to_string(kRoundTrips)});
  if (echo.ReadLine() != "ready") return 0;
  ipc::ShmChannel ping("bench_ping", false);
  std::vector<uint8_t> message(kPingSize);
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    // Stamps the send time into the message so the peer can measure one-way latency from it.
    ipc::testing::StampSendTime(message.data(), message.size());
    ping.Send(1000, message.data(), message.size());
    if (pong.Recv(10000).empty()) return 0;
  }
  const double rtt = NanosSince(start) / kRoundTrips;
  const auto line = echo.ReadLine().value_or("");
  // The mean follows the first space of the peer's last line. With no space, find gives npos, npos
  // + 1 wraps to 0, and the whole line is parsed.
  one_way = std::atof(line.substr(line.find(' ') + 1).c_str());
  return rtt;
}

double SocketRoundTrip(double& one_way) {
  pid_t pid = -1;
  // The child mirrors the echo peer: it reads each 64-byte ping, adds its one-way time and echoes
  // it, then writes the mean as 8 raw bytes. A failed read ends the child without the mean, which
  // leaves the parent's mean at 0.
  const int fd = ForkSocketPeer(pid, [](int s) {
    std::vector<uint8_t> message(kPingSize);
    uint64_t total = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!platform::ReadAll(s, message.data(), message.size())) return;
      total += ipc::testing::NanosSince(message.data(), message.size());
      platform::WriteAll(s, {reinterpret_cast<const char*>(message.data()), message.size()});
    }
    const uint64_t mean = total / kRoundTrips;
    platform::WriteAll(s, {reinterpret_cast<const char*>(&mean), sizeof mean});
  });
  std::vector<uint8_t> message(kPingSize);
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    ipc::testing::StampSendTime(message.data(), message.size());
    platform::WriteAll(fd, {reinterpret_cast<const char*>(message.data()), message.size()});
    platform::ReadAll(fd, message.data(), message.size());
  }
  const double rtt = NanosSince(start) / kRoundTrips;
  uint64_t mean = 0;
  platform::ReadAll(fd, &mean, sizeof mean);
  one_way = static_cast<double>(mean);
  close(fd);
  waitpid(pid, nullptr, 0);
  return rtt;
}

void BM_RoundTrip64(benchmark::State& state) {
  std::vector<double> shm_one_way, socket_one_way;
  // Each contender returns one figure per call; InterleavedMedians alternates them and returns
  // their medians in contender order. One-way figures are gathered on the side from the calls and
  // reduced to their own median.
  const std::vector<testsupport::Contender> contenders{
      [&] {
        double one_way = 0;
        const double rtt = ShmRoundTrip(one_way);
        shm_one_way.push_back(one_way);
        return rtt;
      },
      [&] {
        double one_way = 0;
        const double rtt = SocketRoundTrip(one_way);
        socket_one_way.push_back(one_way);
        return rtt;
      }};
  std::vector<double> medians;
  for (auto _ : state) medians = testsupport::InterleavedMedians(contenders, kRounds);
  // A contender whose median is not positive marks failed runs, so no figures are recorded for
  // this benchmark.
  if (medians[0] <= 0 || medians[1] <= 0) return state.SkipWithError("a peer did not answer");
  Figures& f = Results()["round trip"];
  f = {medians[0], medians[1], testsupport::Median(shm_one_way), testsupport::Median(socket_one_way)};
  state.counters["shm_rtt_ns"] = f.shm;
  state.counters["socket_rtt_ns"] = f.socket;
}

// Fewer messages at large sizes bound the run time: 100 KiB × 10000 is about 1 GB, while 1 KiB ×
// 50000 is about 51 MB.
int MessagesFor(size_t size) { return size >= 100 * 1024 ? 10000 : 50000; }

// Gives decimal megabytes per second: 1024 B × 50000 messages in 0.1 s is 51.2 MB / 0.1 s = 512
// MB/s.
double MegabytesPerSecond(size_t size, int count, Clock::time_point start) {
  return static_cast<double>(size) * count / (NanosSince(start) / 1e9) / 1e6;
}

// MB/s of one sender to one receiving process.
double ShmThroughput(size_t size, const std::string& key) {
  const int count = MessagesFor(size);
  // One channel per size key keeps runs of different sizes apart.
  const std::string channel = "bench_stream_" + key;
  PeerProcess sink({"sink", channel, "0", std::to_string(count)});
  if (sink.ReadLine() != "ready") return 0;
  ipc::ShmChannel tx(channel, false);
  const std::vector<uint8_t> message(size, 0x5A);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!tx.Send(1000, message.data(), message.size())) return 0;
  }
  // The clock stops at the sink's "done", so the figure covers delivery to the other process, not
  // just the sends; the sink gets up to 60 s.
  if (sink.ReadLine(60000) != "done") return 0;
  return MegabytesPerSecond(size, count, start);
}

double SocketThroughput(size_t size) {
  const int count = MessagesFor(size);
  pid_t pid = -1;
  // The child reads the whole stream and then writes one byte, which the parent waits for, so the
  // socket figure also ends at delivery.
  const int fd = ForkSocketPeer(pid, [size, count](int s) {
    std::vector<uint8_t> buffer(size);
    for (int i = 0; i < count; ++i) {
      if (!platform::ReadAll(s, buffer.data(), buffer.size())) return;
    }
    const char done = 1;
    platform::WriteAll(s, {reinterpret_cast<const char*>(&done), 1});
  });
  const std::vector<uint8_t> message(size, 0x5A);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    platform::WriteAll(fd, {reinterpret_cast<const char*>(message.data()), message.size()});
  }
  char done;
  platform::ReadAll(fd, &done, 1);
  const double rate = MegabytesPerSecond(size, count, start);
  close(fd);
  waitpid(pid, nullptr, 0);
  return rate;
}

struct Size {
  const char* key;
  size_t bytes;
  bool fragments;  // every chunk of the size is taken first, so each message travels as 64-byte fragments
};
constexpr Size kSizes[] = {{"64B", 64, false}, {"1KiB", 1024, false}, {"100KiB", 100 * 1024, false},
                           {"1000B-fragments", 1000, true}};

// In the fragment case chunks are acquired until Acquire returns none, so the channel's sends find
// no free chunk. They are given back after the rounds and before the failure check, so a failed
// run still returns them.
void Throughput(benchmark::State& state, const Size& s) {
  std::vector<ipc::AcquiredChunk> held;
  if (s.fragments) {
    while (auto chunk = ipc::ChunkStorage::Acquire(s.bytes, 1)) held.push_back(*chunk);
  }
  const std::vector<testsupport::Contender> contenders{[&] { return ShmThroughput(s.bytes, s.key); },
                                                      [&] { return SocketThroughput(s.bytes); }};
  std::vector<double> medians;
  for (auto _ : state) medians = testsupport::InterleavedMedians(contenders, kRounds);
  for (const auto& chunk : held) ipc::ChunkStorage::Release(static_cast<int32_t>(s.bytes) - 64, chunk.id, 1);
  if (medians[0] <= 0 || medians[1] <= 0) return state.SkipWithError("a run failed");
  Results()[std::string("throughput ") + s.key] = {medians[0], medians[1], 0, 0};
  state.counters["shm_MB_per_s"] = medians[0];
  state.counters["socket_MB_per_s"] = medians[1];
}

void RegisterAll() {
  // Iterations(1) because one iteration already runs the interleaved rounds. Real time because the
  // work happens largely in other processes, whose CPU time this process's clock does not count.
  benchmark::RegisterBenchmark("round_trip_64B", BM_RoundTrip64)->Iterations(1)->UseRealTime();
  for (const Size& s : kSizes) {
    benchmark::RegisterBenchmark((std::string("throughput_") + s.key).c_str(),
                                 [s](benchmark::State& st) { Throughput(st, s); })
        ->Iterations(1)
        ->UseRealTime();
  }
}

void PrintRatios() {
  auto& r = Results();
  // A zero denominator, as for a skipped or filtered benchmark, prints a ratio of 0.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nshared memory against Unix-domain socket (same run; medians of %d interleaved rounds after a warm-up)\n",
              kRounds);
  const Figures& rt = r["round trip"];
  std::printf("  round trip 64 B:   shm %.0f ns, socket %.0f ns, shm/socket %.2f (goal <= 0.5)\n", rt.shm, rt.socket,
              ratio(rt.shm, rt.socket));
  std::printf("  one-way 64 B:      shm %.0f ns, socket %.0f ns, shm/socket %.2f\n", rt.extra_shm, rt.extra_socket,
              ratio(rt.extra_shm, rt.extra_socket));
  for (const Size& s : kSizes) {
    const Figures& f = r[std::string("throughput ") + s.key];
    // Goals are printed for throughput at 1 KiB and above and for the fragment case; 64-byte
    // throughput has none.
    std::printf("  throughput %-16s shm %.1f MB/s, socket %.1f MB/s, shm/socket %.2f%s\n", s.key, f.shm, f.socket,
                ratio(f.shm, f.socket), s.bytes >= 1024 || s.fragments ? " (goal >= 1)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registers the benchmarks before handing over to the sandboxed benchmark main, which also
  // receives PrintRatios.
  RegisterAll();
  return testsupport::SandboxBenchmarkMain(argc, argv, PrintRatios);
}
