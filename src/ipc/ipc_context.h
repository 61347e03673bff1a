// The process-wide packet layer: the process's client type, the receive loop on the channel named
// after it, the filters and dispatch of received packets to registered handlers and query
// responders, sending to other client types, presence of peers through named mutexes, and the
// shut-down that stops the loop and saves the delivery statistics.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"
#include "ipc/ipc_stats.h"
#include "ipc/shm_channel.h"
#include "platform/kernel_objects.h"

namespace ipc {

using MsgHandlerFn = std::function<bool(std::shared_ptr<IpcPacket>)>;
using QueryResponderFn = std::function<nlohmann::json(const nlohmann::json&)>;

// One registered callable; an empty accepted_from takes packets from every client type.
template <class F>
struct HandlerEntry {
  std::int32_t id = 0;
  F callable;
  std::vector<std::int32_t> accepted_from;

  bool Accepts(std::int32_t from) const {
    return accepted_from.empty() || std::find(accepted_from.begin(), accepted_from.end(), from) != accepted_from.end();
  }
};

// An id -> callable map under its own mutex. Entries are never removed; the threads that run them
// share ownership of the entry.
template <class F>
class HandlerRegistry {
 public:
  using Entry = HandlerEntry<F>;

  bool Add(std::int32_t id, F callable, std::vector<std::int32_t> accepted_from) {
    std::lock_guard lock(mutex_);
    return entries_
        .try_emplace(id, std::make_shared<const Entry>(Entry{id, std::move(callable), std::move(accepted_from)}))
        .second;
  }

  // The entry of `id`; null when there is none. The caller runs it without the registry's lock, so a
  // handler that waits for a thread keeps no registration and no other dispatch waiting.
  std::shared_ptr<const Entry> Find(std::int32_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<const Entry>> entries_;
};

class IpcMsgHandler : public HandlerRegistry<MsgHandlerFn> {
 public:
  // Adds the callable to a registry (message handlers or query responders); the first
  // registration of an id wins. With `accepted_from` given, packets from other client types are
  // dropped before they reach it.
  template <class Registry, class F>
  static bool Register(Registry& registry, std::int32_t id, F callable, std::vector<std::int32_t> accepted_from = {}) {
    return registry.Add(id, std::move(callable), std::move(accepted_from));
  }
};

struct QueryEnvelope;

class IpcQueryResponser : public HandlerRegistry<QueryResponderFn> {
 public:
  // Answers a packet that names a response channel, on a thread of its own.
  static void Respond(const std::shared_ptr<IpcPacket>& packet);
  static void SendAnswer(const std::shared_ptr<const Entry>& entry, const std::shared_ptr<IpcPacket>& packet,
                         const QueryEnvelope& envelope);
};

// Handlers and responders that run at once; a packet past them waits this long for one to end.
inline constexpr int kMaxHandlerThreads = 16;
inline constexpr auto kHandlerSlotWait = std::chrono::milliseconds(1000);

// The detached threads that run handlers and responders: at most `most` at once, and counted so
// that shut-down can wait a bounded time for them.
class HandlerThreads : public std::enable_shared_from_this<HandlerThreads> {
 public:
  explicit HandlerThreads(int most = kMaxHandlerThreads, std::chrono::milliseconds slot_wait = kHandlerSlotWait)
      : most_(most), slot_wait_(slot_wait) {}
  // Runs `body` on a thread of its own once fewer than `most` run, waiting up to `slot_wait` for one
  // to end; false, with a log line, when none did (the packet is dropped).
  bool Spawn(std::function<void()> body);
  // True when none runs any more within the time.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  const int most_;
  const std::chrono::milliseconds slot_wait_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

class IpcContext;

class IpcReceiver {
 public:
  explicit IpcReceiver(IpcContext& context) : context_(context) {}
  // Waits for the loop to return, then disconnects.
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  void Start();
  void Run();
  // Ends the receive the loop waits in, so that a stopping context need not wait out its slice.
  void StopWaiting();
  bool running() const { return loop_.valid(); }
  std::future<void>& loop() { return loop_; }
  bool global() const { return global_; }

 private:
  IpcContext& context_;
  std::unique_ptr<ShmChannel> channel_;
  bool global_ = false;
  // Written by the loop only; once true the loop never joins again, so its channel's waiters stay
  // as they are while another thread wakes them.
  std::atomic<bool> connected_{false};
  int failed_waits_ = 0;  // receives in a row that returned without waiting; the loop's own
  std::future<void> loop_;
};

// Waits of the packet layer.
inline constexpr std::uint64_t kReceiveSliceMs = 2000;
inline constexpr auto kMaxReceiveBackoff = std::chrono::milliseconds(1000);
inline constexpr auto kShutdownWait = std::chrono::seconds(4);

class IpcContext {
 public:
  static IpcContext& Instance();

  IpcContext();
  ~IpcContext();
  IpcContext(const IpcContext&) = delete;
  IpcContext& operator=(const IpcContext&) = delete;

  // Effective once: takes the client type, starts listening and holds the presence mutex. The
  // statistics are stored under `stats_registry_root` in HKCU (empty: not stored).
  void Init(std::int32_t own_type, std::wstring stats_registry_root = {});
  // Effective once: stops sends, queries and the loop, releases the presence mutex and, with
  // `save`, merges and writes the statistics.
  void Shutdown(bool save);

  std::int32_t own_type() const { return own_type_.load(); }
  bool stopping() const { return stopping_.load(); }
  const std::shared_ptr<IpcMsgHandler>& handlers() const { return handlers_; }
  const std::shared_ptr<IpcQueryResponser>& responders() const { return responders_; }
  std::shared_ptr<IpcQualityMonitor> stats() const;
  const std::shared_ptr<HandlerThreads>& threads() const { return threads_; }
  // Sleeps up to `ms`, woken early when shut-down begins.
  void WaitUnlessStopping(std::chrono::milliseconds ms);

 private:
  std::atomic<std::int32_t> own_type_{0};
  std::atomic<bool> stopping_{false};
  std::once_flag init_once_;
  std::once_flag shutdown_once_;
  platform::KernelMutex presence_;
  std::shared_ptr<IpcMsgHandler> handlers_ = std::make_shared<IpcMsgHandler>();
  std::shared_ptr<IpcQueryResponser> responders_ = std::make_shared<IpcQueryResponser>();
  std::shared_ptr<HandlerThreads> threads_ = std::make_shared<HandlerThreads>();
  std::unique_ptr<IpcReceiver> receiver_;
  mutable std::mutex stats_mutex_;
  std::shared_ptr<IpcQualityMonitor> stats_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
};

// "{Global\}kestrun_ipc_inited_{client type name}".
std::string PresenceMutexName(std::int32_t type, bool global);
// True when the peer's presence mutex exists in that namespace, or the type is not one of the
// checked store-side types.
bool IsPeerAlive(std::int32_t type, bool global);

// Writes the packet to its target's channel without waiting; false when the target's name is
// "UNKNOWN", shut-down began, a checked peer is absent or the transport refused it. Namespace: the
// given uac, else Global when the peer is present there.
bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac = std::nullopt);
// One transport message: the text and its terminating NUL on a fresh sender channel.
bool SendText(const std::string& channel, bool global, const std::string& text);

using PacketFilter = std::function<std::optional<std::string>(const IpcPacket&)>;
// The receive filters, in order; each gives a reason to drop the packet or nothing.
const std::vector<PacketFilter>& Filtered();
// Filters a received packet, counts it in the statistics and hands it to its query responder or
// message handler.
void Dispatch(const std::shared_ptr<IpcMsgHandler>& registry, const std::shared_ptr<IpcPacket>& packet);

}  // namespace ipc
