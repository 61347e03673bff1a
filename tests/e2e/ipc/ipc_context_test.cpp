// The IPC context against real peers: fake stores started as child processes, real channels and
// presence mutexes in this test's own named-object folder.
#include "ipc/ipc_context.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/kernel_objects.h"
#include "sandbox_env.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/platform/injected_faults.h"
#include "tools/fake-store/fake_store_process.h"

namespace ipc {
namespace {

using fakestore::FakeStoreOptions;
using fakestore::FakeStoreProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Records which packets reached a handler, by unique id.
struct Seen {
  std::mutex mutex;
  std::set<std::string> ids;
  void Add(const IpcPacket& p) {
    std::lock_guard lock(mutex);
    ids.insert(p.unique_id.value_or(""));
  }
  bool Has(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.count(id) > 0;
  }
};

std::shared_ptr<IpcPacket> PacketTo(std::int32_t to, std::int32_t msg_id, std::int32_t from = kAppStore) {
  auto p = std::make_shared<IpcPacket>(from, to, msg_id, json::object(), false);
  p->from_process_id = 999999;  // another process unless a case says otherwise
  return p;
}

std::set<std::string> NamedObjects() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::KernelObjectFolder(), ec)) {
    names.insert(entry.path().string());
  }
  return names;
}

// CPU seconds this process spends while `ms` pass.
double CpuSecondsOver(std::chrono::milliseconds ms) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(ms);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  return (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
         ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(IpcDispatch, FiltersInOrderAndAcceptedSenders) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(IpcMsgHandler::Register(*context.handlers(), 500, [seen](std::shared_ptr<IpcPacket> p) {
    seen->Add(*p);
    return true;
  }));
  ASSERT_TRUE(IpcMsgHandler::Register(
      *context.handlers(), 501,
      [seen](std::shared_ptr<IpcPacket> p) {
        seen->Add(*p);
        return true;
      },
      {kAppStore}));
  const std::uint64_t own = static_cast<std::uint64_t>(getpid());
  struct Case {
    const char* name;
    std::function<void(IpcPacket&)> shape;
    bool delivered;
  };
  const Case cases[] = {
      {"other client type", [](IpcPacket& p) { p.to = kInstallerDownloader; }, false},
      {"other pid", [](IpcPacket& p) { p.to_process_id = 12345678; }, false},
      {"no to_process_id", [](IpcPacket& p) { p.to_process_id.reset(); }, false},
      {"to_process_id 0", [](IpcPacket& p) { p.to_process_id = 0; }, true},
      {"to_process_id own", [own](IpcPacket& p) { p.to_process_id = own; }, true},
      {"from own pid", [own](IpcPacket& p) { p.from_process_id = own; }, false},
      {"from own pid, handle_self_ipc", [own](IpcPacket& p) { p.from_process_id = own; p.handle_self_ipc = true; }, true},
      {"no from_process_id", [](IpcPacket& p) { p.from_process_id.reset(); }, true},
      {"no handler", [](IpcPacket& p) { p.msg_id = 502; }, false},
      {"accepted sender", [](IpcPacket& p) { p.msg_id = 501; }, true},
      {"unaccepted sender", [](IpcPacket& p) { p.msg_id = 501; p.from = kDevevEza; }, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto packet = PacketTo(kInstaller, 500);
    c.shape(*packet);
    ids.push_back(*packet->unique_id);
    Dispatch(context.handlers(), packet);
  }
  ASSERT_TRUE(context.threads()->WaitIdle(std::chrono::seconds(5)));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen->Has(ids[i]), cases[i].delivered) << cases[i].name;
  // The reasons, in order.
  auto other = PacketTo(kAppStore, 500);
  other->to_process_id.reset();
  EXPECT_EQ(Filtered()[0](*other), "Target client not matched.");
  EXPECT_EQ(Filtered()[1](*other), "Target pid not matched.");
  other->from_process_id = own;
  EXPECT_EQ(Filtered()[2](*other), "Skip self ipc message.");
}

// Handlers that count how many run at once and, while the gate is shut, hold until it opens (never
// longer than ten seconds).
struct HandlerGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int peak = 0;
  int ran = 0;

  void Run() {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    --running;
    ++ran;
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Opens the gate once `count` handlers hold at it.
  void OpenWhenRunning(int count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= count; });
    open = true;
    changed.notify_all();
  }
};

// No more handlers run at once than the cap: a packet past it waits for one to end and runs then,
// or, when none ends within the wait, is refused without a thread.
TEST(HandlerThreads, NoMoreRunAtOnceThanTheCap) {
  HandlerGate held;
  const auto short_wait = std::make_shared<HandlerThreads>(4, std::chrono::milliseconds(50));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(short_wait->Spawn([&] { held.Run(); }));
  EXPECT_FALSE(short_wait->Spawn([&] { held.Run(); }));
  held.Open();
  ASSERT_TRUE(short_wait->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(held.ran, 4);
  EXPECT_EQ(held.peak, 4);

  HandlerGate burst;
  const auto long_wait = std::make_shared<HandlerThreads>(4, std::chrono::seconds(10));
  std::thread opener([&] { burst.OpenWhenRunning(4); });
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(long_wait->Spawn([&] { burst.Run(); }));
  opener.join();
  ASSERT_TRUE(long_wait->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(burst.ran, 40);
  EXPECT_EQ(burst.peak, 4);
}

// A burst of packets to the process's own handlers runs them all, never more at once than the cap.
TEST(IpcDispatch, ABurstOfPacketsRunsNoMoreHandlersThanTheCap) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  auto gate = std::make_shared<HandlerGate>();
  ASSERT_TRUE(IpcMsgHandler::Register(*context.handlers(), 900, [gate](std::shared_ptr<IpcPacket>) {
    gate->Run();
    return true;
  }));
  std::thread opener([gate] { gate->OpenWhenRunning(kMaxHandlerThreads); });
  for (int i = 0; i < 3 * kMaxHandlerThreads; ++i) Dispatch(context.handlers(), PacketTo(kInstaller, 900));
  opener.join();
  ASSERT_TRUE(context.threads()->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(gate->ran, 3 * kMaxHandlerThreads);
  EXPECT_EQ(gate->peak, kMaxHandlerThreads);
}

TEST(IpcMsgHandler, FirstRegistrationWinsAndThrowingHandlersAreContained) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  auto seen = std::make_shared<Seen>();
  EXPECT_TRUE(IpcMsgHandler::Register(*context.handlers(), 600, [](std::shared_ptr<IpcPacket>) -> bool {
    throw std::runtime_error("handler failure");
  }));
  EXPECT_FALSE(IpcMsgHandler::Register(*context.handlers(), 600, [seen](std::shared_ptr<IpcPacket> p) {
    seen->Add(*p);
    return true;
  }));
  EXPECT_TRUE(IpcMsgHandler::Register(*context.handlers(), 601, [seen](std::shared_ptr<IpcPacket> p) {
    seen->Add(*p);
    return true;
  }));
  auto first = PacketTo(kInstaller, 600);
  auto second = PacketTo(kInstaller, 601);
  Dispatch(context.handlers(), first);
  Dispatch(context.handlers(), second);
  ASSERT_TRUE(context.threads()->WaitIdle(std::chrono::seconds(5)));
  EXPECT_FALSE(seen->Has(*first->unique_id));  // the throwing first handler kept id 600
  EXPECT_TRUE(seen->Has(*second->unique_id));  // and the process lives on
}

TEST(IpcReceiver, SkipsInvalidTextAndCountsOnlyAcceptedPackets) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  auto seen = std::make_shared<Seen>();
  IpcMsgHandler::Register(*context.handlers(), 700, [seen](std::shared_ptr<IpcPacket> p) {
    seen->Add(*p);
    return true;
  });
  const bool global = ProcessElevatedOnce();
  auto filtered = PacketTo(kInstaller, 701);
  filtered->to_process_id = 12345678;
  auto wanted = PacketTo(kInstaller, 700);
  ASSERT_TRUE(SendText("Installer", global, "{not json"));
  ASSERT_TRUE(SendText("Installer", global, R"({"from":1,"to":10008,"msg_id":1e20,"data":null})"));
  ASSERT_TRUE(SendText("Installer", global, SerializePacket(*filtered)));
  ASSERT_TRUE(SendText("Installer", global, SerializePacket(*wanted)));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!seen->Has(*wanted->unique_id) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(seen->Has(*wanted->unique_id));
  const auto received = context.stats()->RecvStatsForTesting();
  EXPECT_EQ(received.size(), 1u);  // the packet a filter dropped does not count
  EXPECT_EQ(received.at({kAppStore, kInstaller, 700}).total, 1u);
}

TEST(IpcSend, RefusesUnknownTargetsWithoutTouchingSharedMemory) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  const auto before = NamedObjects();
  for (std::int32_t to : {0, 10007, 12345}) EXPECT_FALSE(Send(IpcPacket::IpcPacketFromSelf(to, 1, nullptr))) << to;
  EXPECT_EQ(NamedObjects(), before);
  EXPECT_TRUE(context.stats()->SendStatsForTesting().empty());
}

TEST(IpcSend, AbsentAndKilledPeersFailAtOnce) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  const auto start = Clock::now();
  EXPECT_FALSE(Send(IpcPacket::IpcPacketFromSelf(kAppStore, kMsgPseudoProtocol, nullptr)));
  EXPECT_FALSE(IsPeerAlive(kAppStore, true));
  EXPECT_FALSE(IsPeerAlive(kAppStore, false));
  // Ten times a loaded machine's figure, a tenth of the minute a wait for the peer would cost.
  EXPECT_LT(SecondsSince(start), 5.0);
  {
    FakeStoreProcess store({kAppStore});
    ASSERT_TRUE(store.ready());
    EXPECT_TRUE(IsPeerAlive(kAppStore, true));
    EXPECT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kAppStore, kMsgPseudoProtocol, json{{"content", "a"}})));
    const auto got = store.WaitFor("packet");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["packet"]["data"]["content"], "a");
    store.Kill();
    ASSERT_TRUE(store.Finish());
  }
  // The killed store's presence mutex died with its last handle.
  const auto after_kill = Clock::now();
  EXPECT_FALSE(IsPeerAlive(kAppStore, true));
  EXPECT_FALSE(Send(IpcPacket::IpcPacketFromSelf(kAppStore, kMsgPseudoProtocol, nullptr)));
  EXPECT_LT(SecondsSince(after_kill), 5.0);
  // Refused sends are not counted; the one written is.
  const auto sent = context.stats()->SendStatsForTesting();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second.total, 1u);
  EXPECT_EQ(sent.begin()->second.success, 1u);
}

TEST(IpcSend, UncheckedPeersGoToGlobalUnlessUacFalse) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  if (!ProcessElevatedOnce()) GTEST_SKIP() << "the store side listens in Global only when elevated";
  FakeStoreProcess store({kDevevEza});
  ASSERT_TRUE(store.ready());
  EXPECT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgDownloadTaskState, json{{"n", 1}})));
  EXPECT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgDownloadTaskState, json{{"n", 2}}), true));
  // Nobody listens on the Local channel "DevevEza": the transport refuses, and the try is counted.
  EXPECT_FALSE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgDownloadTaskState, json{{"n", 3}}), false));
  std::set<int> delivered;  // handlers run on threads of their own, in any order
  for (int i = 0; i < 2; ++i) {
    const auto got = store.WaitFor("packet");
    ASSERT_TRUE(got);
    delivered.insert((*got)["packet"]["data"]["n"].get<int>());
  }
  EXPECT_EQ(delivered, (std::set<int>{1, 2}));
  EXPECT_FALSE(store.WaitFor("packet", 300));
  const auto stat = context.stats()->SendStatsForTesting().at({kInstaller, kDevevEza, kMsgDownloadTaskState});
  EXPECT_EQ(stat.total, 3u);
  EXPECT_EQ(stat.success, 2u);
}

TEST(IpcContext, PacketsBothWaysWithTheFakeStore) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  std::promise<IpcPacket> reply;
  IpcMsgHandler::Register(*context.handlers(), kMsgInstallCtrl, [&reply](std::shared_ptr<IpcPacket> p) {
    reply.set_value(*p);
    return true;
  });
  const json script = {{"on", json::array({{{"msg_id", kMsgDownloadTaskState},
                                            {"after_ms", 10},
                                            {"send", {{"to", kInstaller}, {"msg_id", kMsgInstallCtrl}, {"data", {{"code", 1}}}}}}})}};
  FakeStoreProcess store({kDevevEza, script});
  ASSERT_TRUE(store.ready());
  ASSERT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgDownloadTaskState, json{{"state", 3}})));
  const auto got = store.WaitFor("packet");
  ASSERT_TRUE(got);
  const json& packet = (*got)["packet"];
  EXPECT_EQ(packet["from"], kInstaller);
  EXPECT_EQ(packet["from_process_id"], static_cast<std::uint64_t>(getpid()));
  EXPECT_EQ(packet["uac"], ProcessElevatedOnce());
  auto future = reply.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const IpcPacket answer = future.get();
  EXPECT_EQ(answer.from, kDevevEza);
  EXPECT_EQ(answer.data, (json{{"code", 1}}));
  EXPECT_EQ(answer.from_process_id, static_cast<std::uint64_t>(store.pid()));
}

TEST(IpcContext, PresenceAndListeningFollowElevation) {
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated);
    testsupport::UseSettings({{"processes", {{"elevated", elevated}}}});
    FakeStoreProcess store({kAppStore});
    ASSERT_TRUE(store.ready());
    EXPECT_EQ(store.ready_event()["elevated"], elevated);
    EXPECT_EQ(IsPeerAlive(kAppStore, true), elevated);
    EXPECT_EQ(IsPeerAlive(kAppStore, false), !elevated);
    // Without a uac choice the send finds the namespace the store is present in.
    auto packet = std::make_shared<IpcPacket>(kInstaller, kAppStore, kMsgShowStore, json{{"show_tray", true}}, false);
    EXPECT_TRUE(Send(packet));
    EXPECT_TRUE(store.WaitFor("packet"));
    EXPECT_FALSE(Send(packet, !elevated));
  }
  EXPECT_EQ(PresenceMutexName(kInstaller, true), "Global\\kestrun_ipc_inited_Installer");
  EXPECT_EQ(PresenceMutexName(kInstaller, false), "kestrun_ipc_inited_Installer");
}

TEST(IpcContext, ShutdownStopsSendsReleasesPresenceAndSavesOnce) {
  IpcContext& context = IpcContext::Instance();
  const std::wstring root = L"Software\\Corvane\\Kestrun";
  context.Init(kInstaller, root);
  const bool global = ProcessElevatedOnce();
  EXPECT_TRUE(IsPeerAlive(kAppStore, true) == false);
  platform::KernelMutex presence;
  ASSERT_TRUE(presence.Open(base::Utf8ToWide(PresenceMutexName(kInstaller, global))));
  presence.Close();
  FakeStoreProcess store({kDevevEza});
  ASSERT_TRUE(store.ready());
  ASSERT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgInstallerState, "start_install")));
  const auto start = Clock::now();
  context.Shutdown(true);
  // The receive under way is ended, not waited out: that would cost its whole slice.
  EXPECT_LT(SecondsSince(start), kReceiveSliceMs / 1000.0);
  EXPECT_FALSE(Send(IpcPacket::IpcPacketFromSelf(kDevevEza, kMsgInstallerState, "cancel_install")));
  EXPECT_FALSE(presence.Open(base::Utf8ToWide(PresenceMutexName(kInstaller, global))));
  context.Shutdown(true);  // a second call does nothing
  IpcQualityMonitor stored(root);
  const auto sent = stored.LoadSendStats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second.total, 1u);
}

TEST(IpcReceiver, WaitsAndReconnectsWhenItsChannelIsFull) {
  // Every receiver place of the own channel is taken before the context starts.
  const bool global = ProcessElevatedOnce();
  std::vector<std::unique_ptr<ShmChannel>> taken;
  for (int i = 0; i < 32; ++i) {
    taken.push_back(std::make_unique<ShmChannel>("Installer", global));
    ASSERT_TRUE(taken.back()->Connect(true));
  }
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  // Several sends may arrive, and the handler outlives this test on the process-wide context,
  // so it owns what it signals and signals once.
  auto handled = std::make_shared<std::promise<void>>();
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  IpcMsgHandler::Register(*context.handlers(), 800, [handled, signalled](std::shared_ptr<IpcPacket>) {
    if (!signalled->exchange(true)) handled->set_value();
    return true;
  });
  // Not connected, the loop waits instead of spinning on receives that return at once.
  EXPECT_LT(CpuSecondsOver(std::chrono::milliseconds(1000)), 0.2);
  // A freed place is taken at the next attempt.
  taken.pop_back();
  auto packet = IpcPacket::IpcPacketFromSelf(kInstaller, 800, nullptr, /*handle_self_ipc=*/true);
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  auto done = handled->get_future();
  while (Clock::now() < deadline && done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    Send(packet, global);  // refused while nobody listens; read once the loop has joined
  }
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(IpcReceiver, BacksOffWhenItsReceivesCannotWait) {
  // The channel's waiter mutexes cannot be opened: every receive returns at once.
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, platform::kErrorAccessDenied);
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(CpuSecondsOver(std::chrono::milliseconds(3000)), 0.2);
  // Messages still arrive, a slice of the back-off later.
  auto handled = std::make_shared<std::promise<void>>();
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  IpcMsgHandler::Register(*context.handlers(), 801, [handled, signalled](std::shared_ptr<IpcPacket>) {
    if (!signalled->exchange(true)) handled->set_value();
    return true;
  });
  ASSERT_TRUE(Send(IpcPacket::IpcPacketFromSelf(kInstaller, 801, nullptr, /*handle_self_ipc=*/true), ProcessElevatedOnce()));
  EXPECT_EQ(handled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(IpcReceiver, JunkPacketsOfAPeerKeepTheStatisticsBounded) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  const std::string global = ProcessElevatedOnce() ? "1" : "0";
  // A peer process sends 3000 packets, each with a message id of its own, and some meant for
  // another client type, which are not counted at all.
  testing::PeerProcess junk({"junk-packets", ClientTypeName(kInstaller), global, "3000", "10008"});
  testing::PeerProcess elsewhere({"junk-packets", ClientTypeName(kInstaller), global, "50", "10001"});
  EXPECT_EQ(junk.ReadLine(), "sent");
  EXPECT_EQ(elsewhere.ReadLine(), "sent");
  auto counted = [&] {
    std::uint64_t n = 0;
    for (const auto& [key, stat] : context.stats()->RecvStatsForTesting()) n += stat.total;
    return n;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (counted() < 3000 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto received = context.stats()->RecvStatsForTesting();
  EXPECT_EQ(counted(), 3000u);
  EXPECT_EQ(received.size(), kMaxStatKeys);
  EXPECT_EQ(received.at(kOtherStatKey).total, 3000u - (kMaxStatKeys - 1));
}

TEST(IpcContext, ShutdownWaitsABoundedTimeForHandlers) {
  IpcContext& context = IpcContext::Instance();
  context.Init(kInstaller);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  IpcMsgHandler::Register(*context.handlers(), 900, [finished](std::shared_ptr<IpcPacket>) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    *finished = true;
    return true;
  });
  Dispatch(context.handlers(), PacketTo(kInstaller, 900));
  const auto start = Clock::now();
  context.Shutdown(false);
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, std::chrono::duration<double>(kShutdownWait).count());
  EXPECT_LT(waited, std::chrono::duration<double>(kShutdownWait).count() + kReceiveSliceMs / 1000.0 + 1.0);
  EXPECT_FALSE(*finished);  // the handler still runs, on what it shares with the registry
}

}  // namespace
}  // namespace ipc
