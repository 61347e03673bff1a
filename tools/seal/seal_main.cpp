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

  // Written beside the output and renamed over it: an earlier copy at that path may still be
  // running (or not yet released by the kernel), and a running program cannot be opened for writing.
  const std::filesystem::path partial = output.string() + ".partial";
  std::error_code ec;
  std::filesystem::copy_file(installer, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot copy " + installer.string() + ": " + ec.message());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::app);
    const std::string block = app::BuildAppendedBlock(config);
    if (!out.write(block.data(), static_cast<std::streamsize>(block.size())) || !out.flush()) {
      std::filesystem::remove(partial, ec);
      return Fail("cannot write " + partial.string());
    }
  }
  std::filesystem::rename(partial, output, ec);
  if (ec) {
    const std::string reason = ec.message();
    std::filesystem::remove(partial, ec);
    return Fail("cannot write " + output.string() + ": " + reason);
  }
  return 0;
}
