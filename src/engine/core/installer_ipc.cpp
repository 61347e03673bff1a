// The installer's receiving end of the store protocol: each message's data read strictly into its
// record and handed to the sink, or turned into an event for it.
#include <chrono>

#include "app/global_config.h"
#include "base/logger.h"
#include "engine/core/install_notify.h"
#include "engine/core/installer_records.h"
#include "ipc/ipc_context.h"
#include "net/api/json_read.h"

namespace engine {
namespace {

using nlohmann::json;

// The store's messages come from the store or its SDK process; the stop query from a full installer.
const std::vector<std::int32_t> kFromStore = {ipc::kAppStore, ipc::kDevevEza};
const std::vector<std::int32_t> kFromInstaller = {ipc::kInstaller};

// Raises the shared time to `now` but never lowers it, so concurrent callers leave the latest
// value: stored 5 and now 8 gives 8; stored 9 and now 8 leaves 9.
void KeepLatest(std::int64_t now) {
  auto& last = LastCheckEnvironmentTime();
  std::int64_t seen = last.load();
  // On failure compare_exchange_weak reloads `seen`, so the loop retries until it stores `now` or
  // finds an equal or later time already there.
  while (seen < now && !last.compare_exchange_weak(seen, now)) {
  }
}

// Reaches the sink only while it lives.
template <class Body>
ipc::MsgHandlerFn Handler(std::weak_ptr<IInstallNotify> weak, Body body) {
  return [weak, body](std::shared_ptr<ipc::IpcPacket> packet) -> bool {
    const auto sink = weak.lock();
    // A sink already destroyed or a packet without data refuses the message instead of reaching a
    // dead object.
    if (!sink || !packet) return false;
    return body(*sink, packet->data);
  };
}

// Reads a message's record and hands it on (logging the data first under `log_as` when given); a
// message that does not read, or whose handling throws, is logged and refused.
template <class Read, class Deliver>
bool ReadAndDeliver(const json& data, std::string_view record, const char* log_as, Read read, Deliver deliver) {
  try {
    if (log_as) base::Log("{}: {}", log_as, net::DumpCompact(data));
    // Delivery runs inside the try as well, so an exception thrown by the sink's handler is logged
    // and refused like a read error.
    deliver(read(data));
    return true;
  } catch (const std::exception& e) {
    base::Log("Json parse error, please check {}, {}", record, e.what());
    return false;
  }
}

}  // namespace

std::atomic<std::int64_t>& LastCheckEnvironmentTime() {
  // A function-local static is initialized once even under concurrent first calls; it stays 0
  // until the first result of 1 arrives.
  static std::atomic<std::int64_t> time{0};
  return time;
}

std::int64_t MonotonicNowNs() {
  // steady_clock is unaffected by wall-clock changes, and its epoch is unspecified, so only
  // differences between these values mean anything.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Integer division truncates: 2,500,000 ns gives 2 ms.
std::int64_t MillisSince(std::int64_t start_ns) { return (MonotonicNowNs() - start_ns) / 1000000; }

void IInstallNotify::InitIpc() {
  // Each handler holds only a weak reference, so registration does not keep the sink alive;
  // weak_from_this needs the sink to be owned by a shared_ptr by now.
  const std::weak_ptr<IInstallNotify> weak = weak_from_this();
  auto& context = ipc::IpcContext::Instance();
  auto& handlers = *context.handlers();
  ipc::IpcMsgHandler::Register(handlers, ipc::kMsgAppInstallState, Handler(weak, HandleAppInstallStateMessage),
                               kFromStore);
  ipc::IpcMsgHandler::Register(handlers, ipc::kMsgInstallCtrl, Handler(weak, HandleInstallCtrlMessage), kFromStore);
  // The stop-download responder exists only when the global config's install_action is 1; in any
  // other case the query is never answered here.
  if (app::GetGlobalConfig().install_action == 1) {
    ipc::IpcMsgHandler::Register(*context.responders(), ipc::kQueryStopDownload,
                                 [weak](const json& data) -> json {
                                   // A responder must still return an answer, so a destroyed sink
                                   // yields null.
                                   if (const auto sink = weak.lock()) return HandleStopDownloadQuery(*sink, data);
                                   return nullptr;
                                 },
                                 kFromInstaller);
  }
  ipc::IpcMsgHandler::Register(handlers, ipc::kMsgInstallerParams, Handler(weak, HandleInstallerParamsMessage),
                               kFromStore);
  ipc::IpcMsgHandler::Register(handlers, ipc::kMsgCheckEnvironmentResult,
                               Handler(weak, HandleCheckEnvironmentResultMessage), kFromStore);
}

bool HandleAppInstallStateMessage(IInstallNotify& sink, const json& data) {
  return ReadAndDeliver(data, "InstallerAppInstallState", nullptr, ReadInstallerAppInstallState,
                        [&sink](const auto& state) { sink.NotifyAppInstallCtrl(state); });
}

bool HandleInstallCtrlMessage(IInstallNotify& sink, const json& data) {
  return ReadAndDeliver(data, "InstallCtrl", nullptr, ReadUserInstallCtrl,
                        [&sink](const auto& ctrl) { sink.OnUserInstallCtrl(ctrl); });
}

bool HandleInstallerParamsMessage(IInstallNotify& sink, const json& data) {
  return ReadAndDeliver(data, "InstallerParams", "InstallParamsChange", ReadInstallerParams,
                        [&sink](const auto& params) { sink.OnInstallParamsChange(params); });
}

bool HandleCheckEnvironmentResultMessage(IInstallNotify& sink, const json& data) {
  return ReadAndDeliver(data, "CheckEnvironmentResultMessage", "check envrionment", ReadCheckEnvironmentResult,
                        [&sink](const auto& message) { HandleCheckEnvironmentResult(sink, message); });
}

void HandleCheckEnvironmentResult(IInstallNotify& sink, const CheckEnvironmentResultMessage& message) {
  InstallEvent event;
  switch (message.result) {
    // Result 1 only refreshes the shared check time and sends the sink no event.
    case 1:
      KeepLatest(MonotonicNowNs());
      return;
    case 2:
      event.code = kEnvCheckCancelled;
      break;
    case 3:
      event.code = kEnvCheckPassed;
      break;
    case 4:
      event.code = kEnvCheckFailed;
      // Only the failed case carries the store's text to the sink.
      event.message = message.msg;
      break;
    // An unknown result is dropped without an event, so adding a result code needs a new case
    // here.
    default:
      return;
  }
  sink.NotifyInstallCtrl(event);
}

json HandleStopDownloadQuery(IInstallNotify& sink, const json& data) {
  QueryStopDownloadRecord query;
  try {
    query = ReadQueryStopDownload(data);
  } catch (const std::exception& e) {
    base::Log("Json parse error, please check QueryStopDownload, {}", e.what());
    return nullptr;
  }
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  // A query for another channel is answered with null and leaves this installer running.
  if (query.channel_id != install.channel_id) return nullptr;
  UserInstallCtrl stop;
  stop.code = UserInstallCtrl::kStop;
  // An install config without an app id sends an empty one.
  stop.app_id = install.app_id.value_or("");
  stop.source = config.sdk_product;
  // Returns once the sink has stopped this installer; the asking installer only waits for the answer.
  sink.OnUserInstallCtrl(stop);
  return nullptr;
}

InstallerAppInstallState ReadInstallerAppInstallState(const json& data) {
  InstallerAppInstallState state;
  // Progress, sizes and speed are read as strings, so a store that sends them as JSON numbers
  // makes the whole message fail.
  state.app_id = net::ReadString(net::RequiredField(data, "app_id"), "app_id");
  state.state = net::ReadString(net::RequiredField(data, "state"), "state");
  state.progress = net::ReadString(net::RequiredField(data, "progress"), "progress");
  state.completed_size = net::ReadString(net::RequiredField(data, "completed_size"), "completed_size");
  state.total_size = net::ReadString(net::RequiredField(data, "total_size"), "total_size");
  state.download_speed = net::ReadString(net::RequiredField(data, "download_speed"), "download_speed");
  state.is_installing_engine = ReadBool(net::RequiredField(data, "is_installing_engine"), "is_installing_engine");
  // The contains checks come first because const operator[] of nlohmann::json needs the key to
  // exist; a key that is present but of the wrong kind still throws.
  if (data.contains("app_type")) state.app_type = ReadInt32(data["app_type"], "app_type");
  if (data.contains("engine_name")) state.engine_name = net::ReadString(data["engine_name"], "engine_name");
  return state;
}

UserInstallCtrl ReadUserInstallCtrl(const json& data) {
  UserInstallCtrl ctrl;
  // The code is the only required key; an absent app_id or source leaves those fields at their
  // defaults.
  ctrl.code = ReadInt32(net::RequiredField(data, "code"), "code");
  if (data.contains("app_id")) ctrl.app_id = net::ReadString(data["app_id"], "app_id");
  if (data.contains("source")) ctrl.source = net::ReadString(data["source"], "source");
  return ctrl;
}

InstallerParams ReadInstallerParams(const json& data) {
  InstallerParams params;
  params.app_id = net::ReadString(net::RequiredField(data, "app_id"), "app_id");
  params.pseudo_protocol = net::ReadString(net::RequiredField(data, "pseudo_protocol"), "pseudo_protocol");
  // Without "show" the field keeps its default.
  if (data.contains("show")) params.show = ReadBool(data["show"], "show");
  return params;
}

CheckEnvironmentResultMessage ReadCheckEnvironmentResult(const json& data) {
  CheckEnvironmentResultMessage message;
  message.result = ReadInt32(net::RequiredField(data, "result"), "result");
  if (data.contains("msg")) message.msg = net::ReadString(data["msg"], "msg");
  return message;
}

QueryStopDownloadRecord ReadQueryStopDownload(const json& data) {
  QueryStopDownloadRecord query;
  // Null data is accepted as an empty query, so the channel check compares against no id.
  if (data.is_null()) return query;
  // An array, string or number is refused outright instead of being read as an empty query.
  if (!data.is_object()) throw net::JsonReadError("the query data is not an object");
  if (data.contains("channel_id")) {
    const json& id = data["channel_id"];
    // nlohmann::json parses non-negative integers as unsigned, so 7 is accepted, while -7 or 7.0
    // throws.
    if (!id.is_number_unsigned()) throw net::JsonReadError("'channel_id' must be an unsigned integer");
    query.channel_id = id.get<std::uint64_t>();
  }
  return query;
}

bool ReadBool(const json& value, std::string_view key) {
  // The string "true" or the number 1 is refused; only a JSON boolean passes.
  if (!value.is_boolean()) throw net::JsonReadError(fmt::format("'{}' must be a boolean, not {}", key, value.type_name()));
  return value.get<bool>();
}

std::int32_t ReadInt32(const json& value, std::string_view key) {
  // This also refuses a float such as 1.0 before ReadInteger does its read into 32 bits.
  if (!value.is_number_integer()) {
    throw net::JsonReadError(fmt::format("'{}' must be an integer, not {}", key, value.type_name()));
  }
  return net::ReadInteger<std::int32_t>(value, key);
}

}  // namespace engine
