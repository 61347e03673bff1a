// libFuzzer target for the configuration's parsers of outside bytes: the appended block at the end
// of an installer file, the install JSON conversion behind it and the URL query scanner. Each input
// is tried twice: as the bytes of an installer file, and as a JSON text sealed into one with its
// right checksum, so that the conversion is reached and not only the checksum test. Everything is
// read from memory, as the file reader's checks are the same (ParseAppendedBlock).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_config.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Reads the block and converts it as start-up does; the block's text when it was read.
std::optional<std::string> ReadAndConvert(std::string_view file_bytes) {
  const auto block = app::ParseAppendedBlock(file_bytes);
  if (block.error != app::AppendedBlockError::kNone) return std::nullopt;
  const auto json = nlohmann::json::parse(block.json_text, nullptr, false);
  app::InstallConfig config;
  try {
    from_json(json, config);
    nlohmann::json out;
    to_json(out, config);
  } catch (const nlohmann::json::exception&) {
  }
  return block.json_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadAndConvert(bytes);
  // Sealed as the seal tool seals a channel copy: the block reads back as the text up to its NUL.
  const auto sealed = ReadAndConvert("MZ program" + app::BuildAppendedBlock(bytes));
  Check(sealed.has_value() && *sealed == bytes.substr(0, bytes.find('\0')));
  app::ParseUrlQuery(bytes);
  return 0;
}
