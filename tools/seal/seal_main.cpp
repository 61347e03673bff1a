// seal: appends an install configuration and its trailer to a copy of the installer.
//
//   seal <installer> <config.json> <output>
//
// The JSON file's bytes go in unchanged (they must parse as a JSON object); the copy keeps the
// installer's permissions.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/install_config.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "seal: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: seal <installer> <config.json> <output>");
  const std::filesystem::path installer = argv[1];
  const std::filesystem::path config_path = argv[2];
  const std::filesystem::path output = argv[3];

  std::ifstream config_file(config_path, std::ios::binary);
  if (!config_file) return Fail("cannot read " + config_path.string());
  const std::string config((std::istreambuf_iterator<char>(config_file)), std::istreambuf_iterator<char>());
  const auto parsed = nlohmann::json::parse(config, nullptr, false);
  if (!parsed.is_object()) return Fail(config_path.string() + " does not hold a JSON object");

  std::error_code ec;
  std::filesystem::copy_file(installer, output, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot copy " + installer.string() + ": " + ec.message());
  std::ofstream out(output, std::ios::binary | std::ios::app);
  const std::string block = app::BuildAppendedBlock(config);
  if (!out.write(block.data(), static_cast<std::streamsize>(block.size())) || !out.flush()) {
    return Fail("cannot write " + output.string());
  }
  return 0;
}
