// libFuzzer target for the configuration's parsers of outside bytes: the appended block at the end
// of an installer file, the install JSON conversion and the URL query scanner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_config.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const bool folder_ready = platform::CreateDirectories(L"C:\\fuzz");
  if (folder_ready && platform::WriteFileBytes(L"C:\\fuzz\\installer.exe", bytes)) {
    const auto block = app::ReadAppendedBlock(L"C:\\fuzz\\installer.exe");
    if (block.error == app::AppendedBlockError::kNone) {
      const auto json = nlohmann::json::parse(block.json_text, nullptr, false);
      app::InstallConfig config;
      try {
        from_json(json, config);
        nlohmann::json out;
        to_json(out, config);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  app::ParseUrlQuery(bytes);
  return 0;
}
