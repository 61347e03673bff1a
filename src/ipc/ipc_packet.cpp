/*
 * Converts packets to and from the JSON text that goes over the channels, and supplies the helpers
 * they rely on: client type names, a wall-clock microsecond stamp and the elevation flag read
 * once. Parsing checks every numeric field against its C++ type, so an out-of-range or fractional
 * number raises a JSON type error instead of being truncated, and a missing required field raises
 * as well. Optional fields are written only when set and read only when present. ParsePacket moves
 * the payload out of the parsed document, while from_json copies it.
 */
#include "ipc/ipc_packet.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json_parse.h"
#include "base/text.h"
#include "ipc/ipc_context.h"
#include "machine/system_probe.h"
#include "platform/process_by_id.h"

namespace ipc {
namespace {

using nlohmann::json;

// A number of the JSON text converted to T, or a type error when it is not a whole number in
// T's range: a packet whose number does not fit its field is malformed, never truncated.
template <class T>
T CheckedNumber(const json& value, const char* key) {
  auto out_of_range = [&] {
    return json::type_error::create(302, fmt::format("\"{}\" does not fit its field", key), &value);
  };
  if (value.is_number_unsigned()) {
    // Example for int32: 3000000000 is larger than 2147483647 and is rejected.
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw out_of_range();
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) throw out_of_range();
    // The positive bound is compared as unsigned, so a uint64 field does not take its maximum
    // through int64, where it would not fit.
    if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw out_of_range();
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    // Example: 2.0 gives 2, while 2.5 and -1.0 for an unsigned field are rejected.
    const double v = value.get<double>();
    // Whole floats within range (2^63 and 2^64 are exact doubles, so the bounds are exact).
    if (std::trunc(v) != v || v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      throw out_of_range();
    }
    return static_cast<T>(v);
  }
  throw json::type_error::create(302, fmt::format("\"{}\" is not a number", key), &value);
}

template <class T>
void ReadOptional(const json& j, const char* key, std::optional<T>& field) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    // Booleans and strings use the library conversion, which itself throws on a value of the wrong
    // type.
    field = it->template get<T>();
  } else {
    field = CheckedNumber<T>(*it, key);
  }
}

template <class T>
void WriteOptional(json& j, const char* key, const std::optional<T>& field) {
  if (field) j[key] = *field;
}

}  // namespace

std::int32_t CheckedInt32(const nlohmann::json& value, const char* key) { return CheckedNumber<std::int32_t>(value, key); }

const std::string& ClientTypeName(std::int32_t type) {
  // Never destroyed: threads that send may still run while the process exits.
  static const auto* const names = new std::map<std::int32_t, std::string>{
      {0, "UNKNOWN"},          {10001, "AppStore"},   {10002, "Emulator"},
      {10003, "Service"},      {10004, "Update"},     {10005, "Uninstall"},
      {10006, "Assistant"},    {10007, "UNKNOWN"},    {10008, "Installer"},
      {10009, "Launcher"},     {10010, "VirtualFileSystem"}, {10011, "InstallerDownloader"},
      {10013, "KobuxCrashNotifyHelper"}, {10014, "KobuxHeadless"}, {10015, "kAiAssistant"},
      {10016, "GameService"},  {10017, "KestrunVm"},  {10018, "kAiDocSeeker"},
      {10019, "KestrunSetup"}, {20001, "DevevEza"},   {20002, "DaruvAssistant"},
      {30001, "RazeverudAzo"}, {40001, "VaduAppstore"}, {50001, "ZeproSdk"},
      {60001, "StroviSdk"},    {70001, "Netbar"},     {80001, "AppletSdkAdapter"},
  };
  const auto it = names->find(type);
  // An unlisted type gets the same name as type 0, so callers compare names to detect an unknown
  // target.
  return it == names->end() ? names->at(0) : it->second;
}

std::uint64_t NowMicros() {
  // Wall-clock time, so a stamp from one process can be subtracted from a reading taken in
  // another.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool ProcessElevatedOnce() {
  // Computed on the first call only; later calls return the cached value.
  static const bool elevated = machine::IsProcessElevated();
  return elevated;
}

IpcPacket::IpcPacket(std::int32_t from_type, std::int32_t to_type, std::int32_t id, nlohmann::json payload,
                     bool handle_self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(std::move(payload)),
      uac(ProcessElevatedOnce()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicros()),
      unique_id(base::NewGuidString()),
      from_process_id(static_cast<std::uint64_t>(platform::GetCurrentProcessId())),
      to_process_id(0) {}

std::shared_ptr<IpcPacket> IpcPacket::IpcPacketFromSelf(std::int32_t to, std::int32_t msg_id, nlohmann::json data,
                                                        bool handle_self_ipc) {
  return std::make_shared<IpcPacket>(IpcContext::Instance().own_type(), to, msg_id, std::move(data),
                                     handle_self_ipc);
}

void to_json(nlohmann::json& j, const IpcPacket& packet) {
  j = json{{"from", packet.from}, {"to", packet.to}, {"msg_id", packet.msg_id}, {"data", packet.data}};
  WriteOptional(j, "uac", packet.uac);
  WriteOptional(j, "handle_self_ipc", packet.handle_self_ipc);
  WriteOptional(j, "send_time_us", packet.send_time_us);
  WriteOptional(j, "unique_id", packet.unique_id);
  WriteOptional(j, "from_process_id", packet.from_process_id);
  WriteOptional(j, "to_process_id", packet.to_process_id);
  WriteOptional(j, "response_channel", packet.response_channel);
}

namespace {

// Every field but the data, which must be there.
void ReadFieldsButData(const json& j, IpcPacket& packet) {
  packet.from = CheckedInt32(j.at("from"), "from");
  packet.to = CheckedInt32(j.at("to"), "to");
  packet.msg_id = CheckedInt32(j.at("msg_id"), "msg_id");
  // Checked here so that a message without a payload is rejected before any optional field is
  // read.
  static_cast<void>(j.at("data"));
  ReadOptional(j, "uac", packet.uac);
  ReadOptional(j, "handle_self_ipc", packet.handle_self_ipc);
  ReadOptional(j, "send_time_us", packet.send_time_us);
  ReadOptional(j, "unique_id", packet.unique_id);
  ReadOptional(j, "from_process_id", packet.from_process_id);
  ReadOptional(j, "to_process_id", packet.to_process_id);
  ReadOptional(j, "response_channel", packet.response_channel);
}

}  // namespace

void from_json(const nlohmann::json& j, IpcPacket& packet) {
  ReadFieldsButData(j, packet);
  packet.data = j.at("data");
}

std::string SerializePacket(const IpcPacket& packet) {
  // Invalid UTF-8 in a string is replaced instead of throwing, and non-ASCII text is kept as it is
  // rather than escaped.
  return json(packet).dump(-1, ' ', false, json::error_handler_t::replace);
}

nlohmann::json ParseMessageText(std::string_view bytes) {
  // Everything after the first NUL is ignored, matching the terminator that SendText appends.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  auto parsed = base::ParseJsonBounded(bytes);
  // A failed bounded parse becomes a JSON parse error, which the receive loop catches and drops.
  if (!parsed) throw json::parse_error::create(101, 0, "malformed JSON, or past the reader's bounds", nullptr);
  return std::move(*parsed);
}

// The data is moved out of the parsed message, not copied: a message's document is held once.
IpcPacket ParsePacket(std::string_view bytes) {
  json message = ParseMessageText(bytes);
  IpcPacket packet;
  ReadFieldsButData(message, packet);
  packet.data = std::move(message["data"]);
  return packet;
}

std::string MakeUniqueId() {
  // The executable's file name followed by a fresh GUID.
  return fmt::format("{}-{}", base::WideToUtf8(machine::GetExecutableFileName()), base::NewGuidString());
}

}  // namespace ipc
