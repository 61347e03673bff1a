/*
 * Runs the process's side of the packet layer: a receive loop on the channel named after its own
 * client type parses each message, passes it through the filters and hands it to a query responder
 * or to a message handler running on a bounded pool of detached threads. Sending writes one
 * serialized packet to the target's channel after a presence check through named kernel mutexes.
 * Init must come first: it fixes the client type, creates the statistics, starts the loop and
 * creates the presence mutex. Shutdown raises the stopping flag that Send, the loop and the
 * back-off waits all read, then waits for the loop and handlers before saving statistics.
 */
#include "ipc/ipc_context.h"

#include <exception>
#include <thread>

#include "base/logger.h"
#include "base/text.h"
#include "platform/process_by_id.h"
#include "platform/thread_start.h"

namespace ipc {
namespace {

std::uint64_t OwnPid() { return static_cast<std::uint64_t>(platform::GetCurrentProcessId()); }

}  // namespace

bool HandlerThreads::Spawn(std::function<void()> body) {
  {
    std::unique_lock lock(mutex_);
    // The slot is taken under the lock before the thread exists, so the count already covers it
    // and WaitIdle cannot miss a handler that has not started yet.
    if (!ended_.wait_for(lock, slot_wait_, [&] { return running_ < most_; })) {
      base::Log("ipc handler refused: {} handlers still run after {} ms", most_, slot_wait_.count());
      return false;
    }
    ++running_;
  }
  // The thread holds a shared_ptr to this object, so the counter outlives any owner that lets go
  // first; this needs the object to be owned by a shared_ptr.
  std::thread(platform::WithSignalStack([self = shared_from_this(), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      base::Log("ipc handler failed: {}", e.what());
    } catch (...) {
      base::Log("ipc handler failed");
    }
    // Exceptions are caught above, so the slot is given back on every exit from the handler.
    std::lock_guard lock(self->mutex_);
    --self->running_;
    self->ended_.notify_all();
  })).detach();
  return true;
}

bool HandlerThreads::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

IpcReceiver::~IpcReceiver() {
  // The loop still uses the channel, so it must end before the channel is disconnected.
  if (loop_.valid()) loop_.wait();
  loop_ = {};
  if (channel_) channel_->Disconnect();
}

void IpcReceiver::Start() {
  const std::string& name = ClientTypeName(context_.own_type());
  // Types with no name of their own share the unknown name, so none of them opens a channel or
  // starts a loop, and running() stays false.
  if (name == ClientTypeName(kUnknown)) return;
  global_ = ProcessElevatedOnce();
  channel_ = std::make_unique<ShmChannel>(name, global_);
  // A failed join is not fatal here: the loop retries it every slice.
  connected_ = channel_->Connect(true);
  loop_ = std::async(std::launch::async, platform::WithSignalStack([this] { Run(); }));
}

void IpcReceiver::StopWaiting() {
  if (connected_) channel_->StopWaiting();
}

void IpcReceiver::Run() {
  for (;;) {
    if (!connected_) {
      // A channel that could not be joined answers every receive at once: wait a slice, then try
      // again, instead of spinning.
      context_.WaitUnlessStopping(std::chrono::milliseconds(kReceiveSliceMs));
      if (context_.stopping()) return;
      connected_ = channel_->Connect(true);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    ShmBuffer buffer = channel_->Recv(kReceiveSliceMs);
    if (context_.stopping()) return;
    if (buffer.empty()) {
      // A receive that returned before its slice could not wait (a waiter object that cannot be
      // opened answers at once): sleep before the next one, longer each time up to a bound.
      if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kReceiveSliceMs / 2)) {
        if (failed_waits_++ == 0) base::Log("ipc receive cannot wait, backing off");
        // Each quick return doubles the pause: the first sleeps 10 << 1 = 20 ms, the sixth 640 ms,
        // and from the seventh on 10 << 7 = 1280 ms, cut to 1000 ms.
        context_.WaitUnlessStopping(std::min(kMaxReceiveBackoff, std::chrono::milliseconds(10 << std::min(failed_waits_, 7))));
      } else {
        failed_waits_ = 0;
      }
      continue;
    }
    failed_waits_ = 0;
    try {
      auto packet = std::make_shared<IpcPacket>(
          ParsePacket(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size())));
      // The packet holds its own parsed copy of the text, so the buffer goes back before a handler
      // can take time.
      buffer.Release();
      Dispatch(context_.handlers(), packet);
    } catch (const std::exception&) {
      // A malformed message is dropped; the loop goes on.
    }
  }
}

IpcContext& IpcContext::Instance() {
  // Never destroyed: detached handler threads may still ask for it while the process exits.
  static IpcContext* const context = new IpcContext();
  return *context;
}

IpcContext::IpcContext() = default;

IpcContext::~IpcContext() {
  stopping_ = true;
  stop_signal_.notify_all();
  receiver_.reset();
}

std::shared_ptr<IpcQualityMonitor> IpcContext::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

void IpcContext::WaitUnlessStopping(std::chrono::milliseconds ms) {
  std::unique_lock lock(stop_mutex_);
  stop_signal_.wait_for(lock, ms, [&] { return stopping_.load(); });
}

void IpcContext::Init(std::int32_t own_type, std::wstring stats_registry_root) {
  std::call_once(init_once_, [&] {
    own_type_ = own_type;
    stopping_ = false;
    {
      std::lock_guard lock(stats_mutex_);
      stats_ = std::make_shared<IpcQualityMonitor>(std::move(stats_registry_root));
    }
    receiver_ = std::make_unique<IpcReceiver>(*this);
    receiver_->Start();
    // A failure or an existing mutex of that name is not checked: peers only test its existence.
    presence_.Create(base::Utf8ToWide(PresenceMutexName(own_type, ProcessElevatedOnce())), true);
  });
}

void IpcContext::Shutdown(bool save) {
  std::call_once(shutdown_once_, [&] {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_signal_.notify_all();
    if (receiver_) receiver_->StopWaiting();
    if (receiver_ && receiver_->running()) {
      // An assistant process whose loop is still busy after the wait ends at once with _exit(0),
      // skipping the steps below.
      if (receiver_->loop().wait_for(kShutdownWait) != std::future_status::ready && own_type() == kAssistant) {
        _exit(0);
      }
    }
    // Destroying the receiver waits for the loop to return and then disconnects its channel.
    receiver_.reset();
    threads_->WaitIdle(kShutdownWait);
    presence_.Release();
    presence_.Close();
    if (const auto monitor = stats(); save && monitor) {
      monitor->SaveSendStats();
      monitor->SaveRecvStats();
    }
  });
}

std::string PresenceMutexName(std::int32_t type, bool global) {
  return std::string(global ? "Global\\" : "") + "kestrun_ipc_inited_" + ClientTypeName(type);
}

bool IsPeerAlive(std::int32_t type, bool global) {
  const auto offset = static_cast<std::uint32_t>(type - kAppStore);
  // Only types whose offset from kAppStore is at most 17 and whose bit is set in the mask are
  // checked; any other type counts as alive.
  const bool checked = offset <= 17 && ((0x24027u >> offset) & 1u) != 0;
  if (!checked) return true;
  platform::KernelMutex mutex;
  return mutex.Open(base::Utf8ToWide(PresenceMutexName(type, global)));
}

bool SendText(const std::string& channel_name, bool global, const std::string& text) {
  ShmChannel channel(channel_name, global);
  if (!channel.Connect(false)) return false;
  // The size counts the terminating NUL; the receiver cuts the text at it.
  return channel.Send(0, text.c_str(), text.size() + 1);
}

bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac) {
  IpcContext& context = IpcContext::Instance();
  const std::string& name = ClientTypeName(packet->to);
  if (name == ClientTypeName(kUnknown)) return false;
  if (context.stopping()) return false;
  // For a type that is not checked, IsPeerAlive is always true, so without `uac` such a packet
  // goes to the Global namespace.
  const bool global = uac ? *uac : IsPeerAlive(packet->to, true);
  if (!IsPeerAlive(packet->to, global)) return false;
  // The stamp is taken before the channel is opened, so the receiver's delay includes the time
  // spent connecting.
  packet->send_time_us = NowMicros();
  const bool written = SendText(name, global, SerializePacket(*packet));
  if (const auto stats = context.stats()) stats->CountSend({packet->from, packet->to, packet->msg_id}, written);
  return written;
}

const std::vector<PacketFilter>& Filtered() {
  // Never destroyed: the receive loop may still dispatch while the process exits.
  static const auto* const filters = new std::vector<PacketFilter>{
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to != IpcContext::Instance().own_type()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // A packet with no target pid is dropped; 0 means any process of the target type.
        if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != OwnPid())) {
          return "Target pid not matched.";
        }
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // A handle_self_ipc that is absent counts as false, so a process drops its own packets
        // unless they ask to be handled.
        if (p.handle_self_ipc != true && p.from_process_id == OwnPid()) return "Skip self ipc message.";
        return std::nullopt;
      },
  };
  return *filters;
}

void Dispatch(const std::shared_ptr<IpcMsgHandler>& registry, const std::shared_ptr<IpcPacket>& packet) {
  for (const auto& filter : Filtered()) {
    if (filter(*packet)) return;
  }
  // Only packets meant for this process count, before any handler sees them: any peer can send
  // junk keys.
  if (const auto stats = IpcContext::Instance().stats()) {
    const std::int64_t delay =
        packet->send_time_us ? static_cast<std::int64_t>(NowMicros() - *packet->send_time_us) : 0;
    stats->CountRecv({packet->from, packet->to, packet->msg_id}, delay);
  }
  // A packet that names a response channel is a query: it goes to the responders and never to a
  // message handler.
  if (packet->response_channel && !packet->response_channel->empty()) {
    IpcQueryResponser::Respond(packet);
    return;
  }
  const auto threads = IpcContext::Instance().threads();
  const auto entry = registry->Find(packet->msg_id);
  // A packet with no handler, or from a client type the handler does not accept, is dropped after
  // being counted.
  if (entry && entry->Accepts(packet->from)) threads->Spawn([entry, packet] { entry->callable(packet); });
}

}  // namespace ipc
