// libFuzzer target for the configuration's parsers of outside bytes: the appended block at the end
// of an installer file, the install JSON conversion behind it and the URL query scanner. Each input
// is tried twice: as the bytes of an installer file, and as a JSON text sealed into one with its
// right checksum, so that the conversion is reached and not only the checksum test. Everything is
// read from memory, as the file reader's checks are the same (ParseAppendedBlock). An input that
// starts with "\x01" is instead the program's command line, split into arguments and read by the
// start-up options.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "base/json_parse.h"
#include "app/install_config.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void CommandLine(std::string_view line) {
  const app::GlobalConfig config(platform::SplitCommandLine(platform::WidenUtf8(line)));
  for (const char* name : {"mode", "install-ui", "app-id", "from-source", "force-channel"}) {
    config.options.Given(name);
    config.options.GetInt(name);
    config.options.GetUint64(name);
    config.options.GetText(name);
  }
}

// Reads the block and converts it as start-up does; the block's text when it was read.
std::optional<std::string> ReadAndConvert(std::string_view file_bytes) {
  const auto block = app::ParseAppendedBlock(file_bytes);
  if (block.error != app::AppendedBlockError::kNone) return std::nullopt;
  const auto json = base::ParseJsonBounded(block.json_text).value_or(nlohmann::json());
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
  if (bytes.starts_with('\x01')) {
    CommandLine(bytes.substr(1));
    return 0;
  }
  ReadAndConvert(bytes);
  // Sealed as the seal tool seals a channel copy: the block reads back as the text up to its NUL.
  const auto sealed = ReadAndConvert("MZ program" + app::BuildAppendedBlock(bytes));
  Check(sealed.has_value() && *sealed == bytes.substr(0, bytes.find('\0')));
  app::ParseUrlQuery(bytes);
  return 0;
}
