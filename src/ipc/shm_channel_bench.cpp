// Transport speed between two real processes, each figure against a Unix-domain socket doing the
// same work in the same run: one-way latency and round trip of a 64-byte message (ping-pong), and
// throughput at 64 B, 1 KiB, 100 KiB and at a size that travels as fragments (stream). The ratios
// are printed at the end.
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
#include "ipc/testing/peer_process.h"
#include "ipc/testing/stress_message.h"

namespace testsupport {
void CreateSandbox();
void RemoveSandbox();
}  // namespace testsupport

namespace {

using Clock = std::chrono::steady_clock;
using ipc::testing::PeerProcess;

constexpr int kRoundTrips = 20000;
constexpr size_t kPingSize = 64;

std::map<std::string, double>& Results() {
  static std::map<std::string, double> results;
  return results;
}

double NanosSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

bool ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs `child` in a forked process on one end of a stream socket pair; returns the other end.
template <class F>
int ForkSocketPeer(pid_t& pid, F child) {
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

void Record(benchmark::State& state, const std::string& key, double value, const char* counter) {
  Results()[key] = value;
  state.counters[counter] = value;
}

void BM_ShmRoundTrip64(benchmark::State& state) {
  ipc::ShmChannel pong("bench_pong", false);
  pong.Connect(true);
  PeerProcess echo({"echo", "bench_ping", "bench_pong", "0", std::to_string(kRoundTrips)});
  if (echo.ReadLine() != "ready") return state.SkipWithError("echo peer did not start");
  ipc::ShmChannel ping("bench_ping", false);
  std::vector<uint8_t> message(kPingSize);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      ipc::testing::StampSendTime(message.data(), message.size());
      ping.Send(1000, message.data(), message.size());
      if (pong.Recv(10000).empty()) return state.SkipWithError("no answer");
    }
    Record(state, "rtt shm", NanosSince(start) / kRoundTrips, "rtt_ns");
  }
  const auto line = echo.ReadLine().value_or("");
  Record(state, "one-way shm", std::atof(line.substr(line.find(' ') + 1).c_str()), "one_way_ns");
}

void BM_SocketRoundTrip64(benchmark::State& state) {
  pid_t pid = -1;
  const int fd = ForkSocketPeer(pid, [](int s) {
    std::vector<uint8_t> message(kPingSize);
    uint64_t one_way = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!ReadFull(s, message.data(), message.size())) return;
      one_way += ipc::testing::NanosSince(message.data(), message.size());
      WriteFull(s, message.data(), message.size());
    }
    const uint64_t mean = one_way / kRoundTrips;
    WriteFull(s, &mean, sizeof mean);
  });
  std::vector<uint8_t> message(kPingSize);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      ipc::testing::StampSendTime(message.data(), message.size());
      WriteFull(fd, message.data(), message.size());
      ReadFull(fd, message.data(), message.size());
    }
    Record(state, "rtt socket", NanosSince(start) / kRoundTrips, "rtt_ns");
  }
  uint64_t mean = 0;
  ReadFull(fd, &mean, sizeof mean);
  Record(state, "one-way socket", static_cast<double>(mean), "one_way_ns");
  close(fd);
  waitpid(pid, nullptr, 0);
}

int MessagesFor(size_t size) { return size >= 100 * 1024 ? 10000 : 50000; }

// Throughput of one sender to one receiving process. With `fragments`, every chunk of the size is
// taken first, so each message travels as 64-byte fragments.
void ShmThroughput(benchmark::State& state, size_t size, bool fragments, const std::string& key) {
  std::vector<ipc::AcquiredChunk> held;
  if (fragments) {
    while (auto chunk = ipc::ChunkStorage::Acquire(size, 1)) held.push_back(*chunk);
  }
  const int count = MessagesFor(size);
  const std::string channel = "bench_stream_" + key;
  PeerProcess sink({"sink", channel, "0", std::to_string(count)});
  if (sink.ReadLine() != "ready") return state.SkipWithError("sink peer did not start");
  ipc::ShmChannel tx(channel, false);
  const std::vector<uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < count; ++i) failed += tx.Send(1000, message.data(), message.size()) ? 0 : 1;
    if (failed) return state.SkipWithError("a send failed");
    if (sink.ReadLine(60000) != "done") return state.SkipWithError("sink did not finish");
    Record(state, "throughput shm " + key, static_cast<double>(size) * count / (NanosSince(start) / 1e9) / 1e6, "MB_per_s");
  }
  for (const auto& chunk : held) ipc::ChunkStorage::Release(static_cast<int32_t>(size) - 64, chunk.id, 1);
}

void SocketThroughput(benchmark::State& state, size_t size, const std::string& key) {
  const int count = MessagesFor(size);
  pid_t pid = -1;
  const int fd = ForkSocketPeer(pid, [size, count](int s) {
    std::vector<uint8_t> buffer(size);
    for (int i = 0; i < count; ++i) {
      if (!ReadFull(s, buffer.data(), buffer.size())) return;
    }
    const char done = 1;
    WriteFull(s, &done, 1);
  });
  const std::vector<uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) WriteFull(fd, message.data(), message.size());
    char done;
    ReadFull(fd, &done, 1);
    Record(state, "throughput socket " + key, static_cast<double>(size) * count / (NanosSince(start) / 1e9) / 1e6, "MB_per_s");
  }
  close(fd);
  waitpid(pid, nullptr, 0);
}

struct Size {
  const char* key;
  size_t bytes;
  bool fragments;
};
constexpr Size kSizes[] = {{"64B", 64, false}, {"1KiB", 1024, false}, {"100KiB", 100 * 1024, false},
                           {"1000B-fragments", 1000, true}};

void RegisterAll() {
  benchmark::RegisterBenchmark("shm/round_trip_64B", BM_ShmRoundTrip64)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("socket/round_trip_64B", BM_SocketRoundTrip64)->Iterations(1)->UseRealTime();
  for (const Size& s : kSizes) {
    benchmark::RegisterBenchmark((std::string("shm/throughput_") + s.key).c_str(),
                                 [s](benchmark::State& st) { ShmThroughput(st, s.bytes, s.fragments, s.key); })
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("socket/throughput_") + s.key).c_str(),
                                 [s](benchmark::State& st) { SocketThroughput(st, s.bytes, s.key); })
        ->Iterations(1)
        ->UseRealTime();
  }
}

void PrintRatios() {
  auto& r = Results();
  auto ratio = [&](const std::string& a, const std::string& b) { return r.count(a) && r.count(b) && r[b] > 0 ? r[a] / r[b] : 0.0; };
  std::printf("\nshared memory against Unix-domain socket (same run)\n");
  std::printf("  round trip 64 B:   shm %.0f ns, socket %.0f ns, shm/socket %.2f (goal <= 1)\n", r["rtt shm"],
              r["rtt socket"], ratio("rtt shm", "rtt socket"));
  std::printf("  one-way 64 B:      shm %.0f ns, socket %.0f ns, shm/socket %.2f\n", r["one-way shm"],
              r["one-way socket"], ratio("one-way shm", "one-way socket"));
  for (const Size& s : kSizes) {
    const std::string shm = std::string("throughput shm ") + s.key;
    const std::string sock = std::string("throughput socket ") + s.key;
    std::printf("  throughput %-16s shm %.1f MB/s, socket %.1f MB/s, shm/socket %.2f%s\n", s.key, r[shm], r[sock],
                ratio(shm, sock), s.bytes >= 1024 ? " (goal > 1)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::CreateSandbox();
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  testsupport::RemoveSandbox();
  return 0;
}
