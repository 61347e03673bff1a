// seal: appends an install configuration and its trailer to a copy of the installer.
//
//   seal <installer> <config.json> <output>
//
// The JSON file's bytes go in unchanged; the copy keeps the installer's permissions. A configuration
// the installer would not run on as written (app::SealedConfigFault, by the installer's own reading:
// not a JSON object, a key given twice, a value of the wrong type, a negative channel, a number its
// field does not hold, a key the installer does not read) is refused with a line and exit code 2;
// any other failure ends with 1.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/install_config.h"

namespace {

constexpr int kFailed = 1;
constexpr int kConfigRefused = 2;

int Fail(const std::string& message, int code = kFailed) {
  std::fprintf(stderr, "seal: %s\n", message.c_str());
  return code;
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
  if (const auto fault = app::SealedConfigFault(config)) {
    return Fail(config_path.string() + ": the installer would not use this configuration: " + *fault, kConfigRefused);
  }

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
