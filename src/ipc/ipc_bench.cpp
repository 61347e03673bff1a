// The packet layer between two real processes against the bare transport and a Unix-domain socket,
// in the same run: a packet round trip (ipc::Send to a fake store, whose scripted reply comes back
// through ipc::Send and this process's receive loop and dispatch), a query round trip, a round trip
// on a kept channel pair with an echo peer, and a socket ping-pong, all with messages of the packet's
// size. One warm-up run each, then rounds that run every contender in turn; medians are reported.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipc_context.h"
#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "interleaved_rounds.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/ipc/stress_message.h"
#include "tools/fake-store/fake_store_process.h"
#include "bench_support.h"
#include "sandbox_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kMeasuredRounds = 5;

double MicrosPerOp(Clock::time_point start, int ops) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ops;
}

// One message each way on a socket that keeps message boundaries, so a call moves it whole.
bool Exchange(int fd, uint8_t* data, size_t size, bool write_first) {
  if (write_first) {
    return write(fd, data, size) == static_cast<ssize_t>(size) && read(fd, data, size) == static_cast<ssize_t>(size);
  }
  return read(fd, data, size) == static_cast<ssize_t>(size) && write(fd, data, size) == static_cast<ssize_t>(size);
}

// Counts the replies the fake store sends back.
struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  bool WaitFor(int n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

struct Contender {
  std::string name;
  int ops;
  std::function<bool(int)> run;  // runs `ops` round trips
};

void BM_PacketLayerAgainstBaselines(benchmark::State& state) {
  auto& context = ipc::IpcContext::Instance();
  context.Init(ipc::kInstaller);
  auto replies = std::make_shared<Replies>();
  ipc::IpcMsgHandler::Register(*context.handlers(), ipc::kMsgInstallCtrl, [replies](std::shared_ptr<ipc::IpcPacket>) {
    std::lock_guard lock(replies->mutex);
    ++replies->count;
    replies->arrived.notify_all();
    return true;
  });
  const json script = {
      {"on", json::array({{{"msg_id", ipc::kMsgDownloadTaskState},
                           {"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgInstallCtrl}, {"data", {{"code", 0}}}}}}})},
      {"answer", json::array({{{"query_id", ipc::kQueryStoreState}, {"with", {{"state", 2}, {"webview_loaded", true}}}}})}};
  fakestore::FakeStoreProcess store({ipc::kDevevEza, script});
  if (!store.ready()) return state.SkipWithError("fake store did not start");
  const json payload = {{"state", 3}, {"progress", 42}, {"task", "com.example.game"}};
  const size_t message_size =
      ipc::SerializePacket(ipc::IpcPacket(ipc::kInstaller, ipc::kDevevEza, ipc::kMsgDownloadTaskState, payload, false))
          .size() + 1;

  ipc::testing::PeerProcess echo({"echo", "bench_ping", "bench_pong", "0", "100000000"});
  ipc::ShmChannel pong("bench_pong", false);
  pong.Connect(true);
  if (echo.ReadLine() != "ready") return state.SkipWithError("echo peer did not start");
  ipc::ShmChannel ping("bench_ping", false);

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) return state.SkipWithError("no socket pair");
  const pid_t socket_peer = fork();
  if (socket_peer == 0) {
    close(sockets[0]);
    std::vector<uint8_t> buffer(message_size);
    while (Exchange(sockets[1], buffer.data(), buffer.size(), false)) {
    }
    _exit(0);
  }
  close(sockets[1]);

  std::vector<uint8_t> message(message_size, 'x');
  int sent_packets = 0;
  std::vector<Contender> contenders = {
      {"packet round trip (ipc::Send both ways)", 200,
       [&](int ops) {
         for (int i = 0; i < ops; ++i) {
           auto packet = ipc::IpcPacket::IpcPacketFromSelf(ipc::kDevevEza, ipc::kMsgDownloadTaskState, payload);
           if (!ipc::Send(packet) || !replies->WaitFor(++sent_packets)) return false;
         }
         return true;
       }},
      {"query round trip", 200,
       [&](int ops) {
         for (int i = 0; i < ops; ++i) {
           if (ipc::IpcQuerier::QuerySync(ipc::kDevevEza, ipc::kQueryStoreState, nullptr, 1000).code != 0) return false;
         }
         return true;
       }},
      {"bare channel round trip", 2000,
       [&](int ops) {
         for (int i = 0; i < ops; ++i) {
           ipc::testing::StampSendTime(message.data(), message.size());
           if (!ping.Send(1000, message.data(), message.size()) || pong.Recv(10000).empty()) return false;
         }
         return true;
       }},
      {"Unix-socket round trip", 2000,
       [&](int ops) {
         for (int i = 0; i < ops; ++i) {
           if (!Exchange(sockets[0], message.data(), message.size(), true)) return false;
         }
         return true;
       }},
  };

  std::string failed;
  std::vector<testsupport::Contender> runs;
  for (const Contender& c : contenders) {
    runs.push_back([&c, &failed] {
      const auto start = Clock::now();
      if (!c.run(c.ops)) failed = c.name;
      return MicrosPerOp(start, c.ops);
    });
  }
  std::vector<double> medians;
  for (auto _ : state) medians = testsupport::InterleavedMedians(runs, kMeasuredRounds);
  close(sockets[0]);
  waitpid(socket_peer, nullptr, 0);
  if (!failed.empty()) return state.SkipWithError((failed + " failed").c_str());

  std::map<std::string, double> median;
  for (size_t i = 0; i < contenders.size(); ++i) median[contenders[i].name] = medians[i];
  const double socket = median["Unix-socket round trip"];
  const double bare = median["bare channel round trip"];
  std::printf("\npacket layer against baselines (%zu-byte messages, medians of %d interleaved rounds)\n", message_size,
              kMeasuredRounds);
  for (const Contender& c : contenders) {
    std::printf("  %-42s %9.1f us   x%-7.2f of socket   x%-7.2f of bare channel\n", c.name.c_str(), median[c.name],
                median[c.name] / socket, median[c.name] / bare);
    state.counters[c.name + " us"] = median[c.name];
  }
  // The receive statistics' mean delay of the store's replies: one hop, from the stamp taken before
  // the sender opens its channel to the receipt in this process's loop.
  const auto hop = context.stats()->RecvStatsForTesting()[{ipc::kDevevEza, ipc::kInstaller, ipc::kMsgInstallCtrl}];
  std::printf("  one hop store -> installer (mean delay in the receive statistics): %llu us over %llu packets\n",
              static_cast<unsigned long long>(hop.avg_cost), static_cast<unsigned long long>(hop.total));
  double to_store = 0;
  int hops = 0;
  while (const auto event = store.WaitFor("packet", 200)) {
    to_store += static_cast<double>((*event)["at_us"].get<std::uint64_t>() -
                                    (*event)["packet"]["send_time_us"].get<std::uint64_t>());
    ++hops;
  }
  if (hops > 0) std::printf("  one hop installer -> store handler (mean): %.0f us over %d packets\n", to_store / hops, hops);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ipc/packet_layer_vs_baselines", BM_PacketLayerAgainstBaselines)->Iterations(1)->UseRealTime();
  return testsupport::SandboxBenchmarkMain(argc, argv, [] { ipc::IpcContext::Instance().Shutdown(false); });
}
