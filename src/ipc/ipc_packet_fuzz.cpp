// libFuzzer target for the packet layer's parsers of outside bytes: a received message as a packet,
// a query envelope inside it, and the packet written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"
#include "ipc/ipc_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const ipc::IpcPacket packet = ipc::ParsePacket(bytes);
    ipc::SerializePacket(packet);
    packet.data.get<ipc::QueryEnvelope>();
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
