// A transport peer for tests and benchmarks: joins a channel as the command says, sends or receives
// scripted messages and reports each event as one line on standard output. Diagnostic lines of the
// transport go to standard error, so the report stays clean.
//
//   recv <channel> <global> <count> <timeout_ms>         report "msg <sender> <seq> <size> ok|bad"
//   send <channel> <global> <timeout_ms> <size>...        send stress messages of these sizes
//   stall <channel> <global>                              connect as receiver, never read
//   try-connect <channel> <global>                        report "connected" or "refused"
//   stress-send <channel> <global> <sender> <count> <timeout_ms>
//   stress-recv <channel> <global> <senders> <count> <idle_timeout_ms>
//   hold-mutex <kernel name> exit|wait                    lock, report "locked", exit or wait to be killed
//   hold-mutexes exit|wait <kernel name>...               lock each it can open, report "locked <n>",
//                                                         exit or wait until its input closes
//   echo <in> <out> <global> <count>                      send every message received on <in> back on
//                                                         <out>; report "one_way_ns <mean>" of the
//                                                         send times (CLOCK_MONOTONIC ns) they carry
//   sink <channel> <global> <count>                       receive <count> messages, report "done"
//   stop-send <channel> <global> <timeout_ms> <stage> <at> <fragments> <size>...
//                                                         send stress messages; push number <at> stops at
//                                                         <stage> (claimed, cursor or filled), reports
//                                                         "stopped" and goes on at the line "go" (or is
//                                                         killed there); <fragments> 1 takes every chunk
//                                                         first, so longer messages go as fragments
//   hold-chunk-lock <size>                                take the lock of the chunk table for <size>,
//                                                         report "locked", wait to be killed
//   send-exit <channel> <global> <timeout_ms> <size>...   send stress messages and exit at once
//   announce <channel> <global> <count> <size>            push the first fragment of <count> messages
//                                                         that announce <size> bytes and never go on;
//                                                         report "announced"
//   junk-packets <channel> <global> <count> <to>          send <count> packets to client type <to>,
//                                                         each with a message id of its own; report "sent"
//   chunk-sizes <channel> <global> <count>                make the chunk tables of <count> sizes (chunks of
//                                                         2, 3, ... KiB: not the 1 KiB of short messages)
//                                                         and push one chunk message naming each; report
//                                                         "sent <count>"
//   serve <channel> <global>                              receive until input closes, reporting each
//                                                         message as recv does
//
// Receiving commands report "ready" once connected. Sending and stalling ones stay until their input
// closes: chunk tables live only while a process holds them.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_diagnostics.h"
#include "platform/broken_pipes.h"
#include "tests/support/ipc/stress_message.h"

namespace {

using ipc::ShmChannel;
using ipc::testing::CheckStressMessage;
using ipc::testing::MakeStressMessage;
using ipc::testing::StressHeader;

void Report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void WaitForInputToClose() {
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
}

bool Flag(const char* text) { return std::atoi(text) != 0; }

int Recv(const std::string& channel, bool global, long count, long timeout) {
  ShmChannel ch(channel, global);
  if (!ch.Connect(true)) return 2;
  Report("ready");
  for (long i = 0; i < count; ++i) {
    ipc::ShmBuffer buffer = ch.Recv(static_cast<uint64_t>(timeout));
    if (buffer.empty()) {
      Report("timeout");
      return 1;
    }
    StressHeader h{};
    const bool ok = CheckStressMessage(buffer.data(), buffer.size(), h);
    Report("msg " + std::to_string(h.sender) + " " + std::to_string(h.sequence) + " " +
           std::to_string(buffer.size()) + (ok ? " ok" : " bad"));
  }
  Report("done");
  return 0;
}

int Send(const std::string& channel, bool global, long timeout, const std::vector<long>& sizes, bool stay = true) {
  ShmChannel ch(channel, global);
  ch.Connect(false);
  int failed = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto message = MakeStressMessage(1, static_cast<uint32_t>(i), static_cast<size_t>(sizes[i]));
    if (!ch.Send(static_cast<uint64_t>(timeout), message.data(), message.size())) ++failed;
  }
  Report("sent " + std::to_string(sizes.size() - failed) + " failed " + std::to_string(failed));
  if (stay) WaitForInputToClose();
  return failed == 0 ? 0 : 1;
}

// The ring of a channel, as a hostile peer writes it straight.
struct RawRing {
  RawRing(const std::string& channel, bool global) : ids(global), memory(global) {
    if (ids.Acquire("__AC_CONN__" + channel, sizeof(uint32_t), global) &&
        memory.Acquire("__QU_CONN__" + std::to_string(ipc::kSlotDataSize) + "__8__" + channel, ipc::kRingBytes, global)) {
      ring.emplace(memory.get());
      readers.Open("__RD_CONN__" + channel, global);
    }
  }
  uint32_t NextMessageId() { return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(ids.get())).fetch_add(1); }
  void Push(const ipc::SlotContent& content) {
    while (!ring->Push(content)) {
      readers.Broadcast();
      usleep(200);
    }
  }
  ipc::ShmHandle ids;
  ipc::ShmHandle memory;
  std::optional<ipc::ShmRing> ring;
  ipc::Waiter readers;
};

// A hostile sender: writes first fragments straight into the ring, as any process of the user can.
int Announce(const std::string& channel, bool global, long count, long size) {
  RawRing raw(channel, global);
  if (!raw.ring) return 2;
  uint8_t junk[ipc::kSlotDataSize];
  std::memset(junk, 'x', sizeof junk);
  for (long i = 0; i < count; ++i) {
    ipc::SlotContent content;
    content.sender_id = 0x7FFF0000u;
    content.message_id = raw.NextMessageId();
    content.remain = static_cast<int32_t>(size - static_cast<long>(ipc::kSlotDataSize));
    content.bytes = junk;
    content.size = sizeof junk;
    raw.Push(content);
  }
  raw.readers.Broadcast();
  Report("announced");
  WaitForInputToClose();
  return 0;
}

// A hostile sender naming many chunk sizes, each with a table it made itself (not through the chunk
// storage, which would bound it) and holds until its input closes.
int ChunkSizes(const std::string& channel, bool global, long count) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // a descriptor per table
  setrlimit(RLIMIT_NOFILE, &files);
  RawRing raw(channel, global);
  if (!raw.ring) return 2;
  std::vector<std::unique_ptr<ipc::ShmHandle>> tables;
  for (long i = 1; i <= count; ++i) {
    const size_t chunk_size = 1024 * static_cast<size_t>(i + 1);
    auto table = std::make_unique<ipc::ShmHandle>(true);
    if (!table->Acquire("__CHUNK_INFO__" + std::to_string(chunk_size), ipc::ChunkTable::BytesFor(chunk_size), true))
      return 2;
    auto* chunk = static_cast<uint8_t*>(table->get()) + ipc::ChunkTable::kHeaderSize;
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(chunk)).store(0xFFFFFFFFu);
    tables.push_back(std::move(table));
    ipc::SlotContent content;
    content.sender_id = 0x7FFF0000u;
    content.message_id = raw.NextMessageId();
    content.remain = static_cast<int32_t>(chunk_size - 1024 + 100 - ipc::kSlotDataSize);  // a message of this chunk size
    content.chunk_id = 0;
    raw.Push(content);
  }
  raw.readers.Broadcast();
  Report("sent " + std::to_string(count));
  WaitForInputToClose();
  return 0;
}

// Receives and reports until its input closes; the waits in between let an idle receiver tidy up.
int Serve(const std::string& channel, bool global) {
  ShmChannel ch(channel, global);
  if (!ch.Connect(true)) return 2;
  Report("ready");
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char c;
    if (poll(&input, 1, 0) > 0 && read(STDIN_FILENO, &c, 1) <= 0) return 0;
    ipc::ShmBuffer buffer = ch.Recv(100);
    if (buffer.empty()) continue;
    StressHeader h{};
    const bool ok = CheckStressMessage(buffer.data(), buffer.size(), h);
    Report("msg " + std::to_string(h.sender) + " " + std::to_string(h.sequence) + " " + std::to_string(buffer.size()) +
           (ok ? " ok" : " bad"));
  }
}

int JunkPackets(const std::string& channel, bool global, long count, long to) {
  ShmChannel ch(channel, global);
  ch.Connect(false);
  for (long i = 0; i < count; ++i) {
    const std::string packet = "{\"from\":70001,\"to\":" + std::to_string(to) + ",\"msg_id\":" + std::to_string(100000 + i) +
                               ",\"data\":null,\"to_process_id\":0}";
    while (!ch.Send(10000, packet.data(), packet.size())) {
    }
  }
  Report("sent");
  WaitForInputToClose();
  return 0;
}

int StressSend(const std::string& channel, bool global, uint32_t sender, uint32_t count, long timeout) {
  ShmChannel ch(channel, global);
  ch.Connect(false);
  uint32_t failed = 0;
  for (uint32_t seq = 0; seq < count; ++seq) {
    const auto message = MakeStressMessage(sender, seq, ipc::testing::StressSize(sender, seq));
    if (!ch.Send(static_cast<uint64_t>(timeout), message.data(), message.size())) ++failed;
  }
  Report("sent " + std::to_string(count - failed) + " failed " + std::to_string(failed));
  WaitForInputToClose();
  return 0;
}

int StressRecv(const std::string& channel, bool global, uint32_t senders, uint32_t count, long idle_timeout) {
  ShmChannel ch(channel, global);
  if (!ch.Connect(true)) return 2;
  Report("ready");
  std::vector<uint32_t> next(senders, 0);
  uint64_t received = 0, corrupt = 0, out_of_order = 0;
  const uint64_t expected = static_cast<uint64_t>(senders) * count;
  while (received + corrupt < expected) {
    ipc::ShmBuffer buffer = ch.Recv(static_cast<uint64_t>(idle_timeout));
    if (buffer.empty()) break;
    StressHeader h{};
    if (!CheckStressMessage(buffer.data(), buffer.size(), h) || h.sender >= senders) {
      ++corrupt;
      continue;
    }
    if (h.sequence != next[h.sender]) ++out_of_order;  // a gap, a duplicate or a reordering
    next[h.sender] = h.sequence + 1;
    ++received;
  }
  Report("result " + std::to_string(received) + " " + std::to_string(corrupt) + " " + std::to_string(out_of_order));
  return 0;
}

int HoldMutex(const std::string& name, bool wait) {
  ipc::NamedMutex mutex;
  if (!mutex.Open(name) || !mutex.Lock()) return 2;
  Report("locked");
  if (wait) pause();
  return 0;  // exits holding it
}

int HoldMutexes(const std::vector<std::string>& names, bool wait) {
  std::vector<ipc::NamedMutex> mutexes(names.size());
  int held = 0;
  for (std::size_t i = 0; i < names.size(); ++i) held += mutexes[i].Open(names[i]) && mutexes[i].Lock();
  Report("locked " + std::to_string(held));
  if (wait) WaitForInputToClose();
  return 0;  // exits holding them
}

// Where stop-send stops its pushes; set once before its first push.
struct StopAt {
  ipc::PushStage stage;
  long push;
};
std::atomic<bool> g_stopping{false};
StopAt g_stop{};
long g_pushes_filled = 0;

int StopSend(const std::string& channel, bool global, long timeout, const std::string& stage, long at, bool fragments,
             const std::vector<long>& sizes) {
  if (fragments) {
    for (long size : sizes) {
      while (size > static_cast<long>(ipc::kSlotDataSize) && ipc::ChunkStorage::Acquire(static_cast<size_t>(size), 1)) {
      }
    }
  }
  g_stop = {stage == "claimed" ? ipc::PushStage::kClaimed
                               : stage == "cursor" ? ipc::PushStage::kCursorMoved : ipc::PushStage::kFilled,
            at};
  g_stopping = true;
  return Send(channel, global, timeout, sizes);
}

int HoldChunkLock(long size) {
  ipc::ChunkTable* table = ipc::ChunkInfoCache::Instance().Table(ipc::ChunkSizeFor(static_cast<size_t>(size)));
  if (!table) return 2;
  ipc::SpinLock::Lock(&table->lock);
  Report("locked");
  pause();
  return 0;
}

int Echo(const std::string& in, const std::string& out, bool global, long count) {
  ShmChannel receiver(in, global);
  ShmChannel sender(out, global);
  if (!receiver.Connect(true) || !sender.Connect(false)) return 2;
  Report("ready");
  uint64_t one_way_total = 0;
  for (long i = 0; i < count; ++i) {
    ipc::ShmBuffer buffer = receiver.Recv(10000);
    if (buffer.empty()) return 1;
    one_way_total += ipc::testing::NanosSince(buffer.data(), buffer.size());
    while (!sender.Send(10000, buffer.data(), buffer.size())) {
    }
  }
  Report("one_way_ns " + std::to_string(count > 0 ? one_way_total / static_cast<uint64_t>(count) : 0));
  return 0;
}

int Sink(const std::string& channel, bool global, long count) {
  ShmChannel ch(channel, global);
  if (!ch.Connect(true)) return 2;
  Report("ready");
  for (long i = 0; i < count; ++i) {
    if (ch.Recv(10000).empty()) return 1;
  }
  Report("done");
  return 0;
}

}  // namespace

// In place of the transport's own, which does nothing (ipc/shm_ring.h): stop-send's pushes stop here.
void ipc::ring_seams::AtPushStage(ipc::PushStage stage) {
  if (!g_stopping) return;
  if (stage == g_stop.stage && g_pushes_filled == g_stop.push) {
    Report("stopped");
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
    }
  }
  if (stage == ipc::PushStage::kFilled) ++g_pushes_filled;
}

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  ipc::SetDiagnosticSink([](ipc::DiagStream, const std::string& text) {
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    }
  });
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string("0"); };
  auto num = [&](size_t i) { return std::atol(arg(i).c_str()); };
  if (a.empty()) return 64;
  const std::string& cmd = a[0];
  if (cmd == "recv") return Recv(arg(1), Flag(arg(2).c_str()), num(3), num(4));
  if (cmd == "send") {
    std::vector<long> sizes;
    for (size_t i = 4; i < a.size(); ++i) sizes.push_back(num(i));
    return Send(arg(1), Flag(arg(2).c_str()), num(3), sizes);
  }
  if (cmd == "stall" || cmd == "try-connect") {
    ShmChannel ch(arg(1), Flag(arg(2).c_str()));
    const bool connected = ch.Connect(true);
    Report(cmd == "stall" ? "ready" : (connected ? "connected" : "refused"));
    WaitForInputToClose();
    return 0;
  }
  if (cmd == "stress-send") {
    return StressSend(arg(1), Flag(arg(2).c_str()), static_cast<uint32_t>(num(3)), static_cast<uint32_t>(num(4)), num(5));
  }
  if (cmd == "stress-recv") {
    return StressRecv(arg(1), Flag(arg(2).c_str()), static_cast<uint32_t>(num(3)), static_cast<uint32_t>(num(4)), num(5));
  }
  if (cmd == "hold-mutex") return HoldMutex(arg(1), arg(2) == "wait");
  if (cmd == "hold-mutexes") return HoldMutexes(std::vector<std::string>(a.begin() + 2, a.end()), arg(1) == "wait");
  if (cmd == "echo") return Echo(arg(1), arg(2), Flag(arg(3).c_str()), num(4));
  if (cmd == "sink") return Sink(arg(1), Flag(arg(2).c_str()), num(3));
  if (cmd == "stop-send") {
    std::vector<long> sizes;
    for (size_t i = 7; i < a.size(); ++i) sizes.push_back(num(i));
    return StopSend(arg(1), Flag(arg(2).c_str()), num(3), arg(4), num(5), Flag(arg(6).c_str()), sizes);
  }
  if (cmd == "hold-chunk-lock") return HoldChunkLock(num(1));
  if (cmd == "send-exit") {
    std::vector<long> sizes;
    for (size_t i = 4; i < a.size(); ++i) sizes.push_back(num(i));
    return Send(arg(1), Flag(arg(2).c_str()), num(3), sizes, false);
  }
  if (cmd == "announce") return Announce(arg(1), Flag(arg(2).c_str()), num(3), num(4));
  if (cmd == "chunk-sizes") return ChunkSizes(arg(1), Flag(arg(2).c_str()), num(3));
  if (cmd == "serve") return Serve(arg(1), Flag(arg(2).c_str()));
  if (cmd == "junk-packets") return JunkPackets(arg(1), Flag(arg(2).c_str()), num(3), num(4));
  return 64;
}
