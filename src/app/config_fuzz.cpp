// libFuzzer target for the configuration's parsers of outside bytes: the appended block at the end
// of an installer file, the install JSON conversion behind it and the URL query scanner. Each input
// is tried twice: as the bytes of an installer file, and as a JSON text sealed into one with its
// right checksum, so that the conversion is reached and not only the checksum test. Every file goes
// to a sandbox root of the target's own.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sandbox.h"

namespace {

constexpr const wchar_t* kInstaller = L"C:\\fuzz\\installer.exe";

std::filesystem::path& OwnRoot() {
  static std::filesystem::path root;
  return root;
}

void Check(bool condition) {
  if (!condition) abort();
}

// Reads the block back and converts it as start-up does; the block's text when it was read.
std::optional<std::string> ReadAndConvert(std::string_view file_bytes) {
  Check(platform::WriteFileBytes(kInstaller, file_bytes));
  const auto block = app::ReadAppendedBlock(kInstaller);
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kestrun-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  OwnRoot() = pattern;
  setenv("KESTRUN_ROOT", pattern, 1);
  unsetenv("KESTRUN_SETTINGS");
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(OwnRoot(), ec);
  });
  Check(platform::CreateDirectories(L"C:\\fuzz"));
  // Nothing this target writes may land outside its own root.
  Check(platform::HostPath(kInstaller).string().starts_with(OwnRoot().string() + "/"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadAndConvert(bytes);
  // Sealed as the seal tool seals a channel copy: the block reads back as the text up to its NUL.
  const auto sealed = ReadAndConvert("MZ program" + app::BuildAppendedBlock(bytes));
  Check(sealed.has_value() && *sealed == bytes.substr(0, bytes.find('\0')));
  app::ParseUrlQuery(bytes);
  return 0;
}
