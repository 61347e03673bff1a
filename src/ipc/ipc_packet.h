// The JSON packet every message between the installer and the product's other processes is: who
// sends it to which client type, the message id and the payload, with the values that identify it.
// The client-type names double as channel names and presence-mutex names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc {

enum ClientType : std::int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kService = 10003,
  kUpdate = 10004,
  kUninstall = 10005,
  kAssistant = 10006,
  kInstaller = 10008,
  kLauncher = 10009,
  kVirtualFileSystem = 10010,
  kInstallerDownloader = 10011,
  kKobuxCrashNotifyHelper = 10013,
  kKobuxHeadless = 10014,
  kAiAssistant = 10015,
  kGameService = 10016,
  kKestrunVm = 10017,
  kAiDocSeeker = 10018,
  kKestrunSetup = 10019,
  kDevevEza = 20001,
  kDaruvAssistant = 20002,
  kRazeverudAzo = 30001,
  kVaduAppstore = 40001,
  kZeproSdk = 50001,
  kStroviSdk = 60001,
  kNetbar = 70001,
  kAppletSdkAdapter = 80001,
};

// The name of a client type (its channel's name); "UNKNOWN" for a value not in the table.
const std::string& ClientTypeName(std::int32_t type);

// Message ids the installer sends or handles.
enum MsgId : std::int32_t {
  kMsgQuery = 9999,
  kMsgPseudoProtocol = 10003,
  kMsgShowStore = 10011,
  kMsgAppInstallState = 50001,
  kMsgInstallCtrl = 50002,
  kMsgInstallerParams = 50004,
  kMsgCheckEnvironmentResult = 50005,
  kMsgDownloadTaskState = 80001,
  kMsgInstallerState = 80005,
};

// Query ids of a query envelope.
enum QueryId : std::int32_t {
  kQueryStoreState = 1,
  kQueryStopDownload = 50001,
  kQueryPostInstallNotice = 70001,
};

struct IpcPacket {
  // A packet from `from` with the identifying values set: uac, send time, a new unique id, the own
  // process id and a target process id of 0 (any process of the type).
  IpcPacket(std::int32_t from, std::int32_t to, std::int32_t msg_id, nlohmann::json data, bool handle_self_ipc);
  // The same from the process's own client type.
  static std::shared_ptr<IpcPacket> IpcPacketFromSelf(std::int32_t to, std::int32_t msg_id, nlohmann::json data,
                                                      bool handle_self_ipc = false);
  // An empty packet for from_json to fill.
  IpcPacket() = default;

  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<std::uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<std::uint64_t> from_process_id;
  std::optional<std::uint64_t> to_process_id;
  std::optional<std::string> response_channel;
};

// Optional fields produce keys only when set.
void to_json(nlohmann::json& j, const IpcPacket& packet);
// Throws nlohmann::json::exception when a required key is missing, a value has another kind, or a
// number does not fit its field.
void from_json(const nlohmann::json& j, IpcPacket& packet);

// A JSON number as a 32-bit field: a type error when it is not a whole number in range.
std::int32_t CheckedInt32(const nlohmann::json& value, const char* key);

// The compact text a packet travels as.
std::string SerializePacket(const IpcPacket& packet);
// Received bytes up to the first NUL (all of them without one), parsed and bounded as every outside
// JSON text is. Throws on anything malformed.
nlohmann::json ParseMessageText(std::string_view bytes);
IpcPacket ParsePacket(std::string_view bytes);

// A response-channel name: the own executable's file name, '-', a new GUID text.
std::string MakeUniqueId();

// Microseconds since 1970-01-01 UTC on the system clock.
std::uint64_t NowMicros();

// Whether this process runs elevated, asked once per process (the packets' uac).
bool ProcessElevatedOnce();

}  // namespace ipc
