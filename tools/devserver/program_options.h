// The devserver program's command line. Its flags are one table: the parser reads it, and the
// help the program prints (tools/devserver/README.md, linked into the program) is tested against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"

namespace devserver {

struct ProgramOptions {
  Options https;  // TLS
  Options http;
  std::string port_file;           // where the ports go once all listen; empty: nowhere
  std::string report_key_file;     // the report server's private key (PEM); empty: no receiver
  std::string report_log;          // every event the receiver takes, a JSON line each
  std::filesystem::path upload_dir;  // where diagnosis uploads are kept; empty: not kept
  int report_port = 0;             // 0: one the system picks
  ApiScript api_script;
  std::uint64_t rate_mib = 0;      // all static files together at this many MiB/s; 0: no cap
  bool help = false;
};

// Every flag the program accepts: "--help" and those that take a value.
std::vector<std::string_view> ProgramFlags();

// The options of `args` (the program's arguments after its name). None, with what was wrong in
// `error`, for an unknown flag, a flag without its value, a number out of its range or an API
// script that is no JSON.
std::optional<ProgramOptions> ParseProgramOptions(const std::vector<std::string>& args, std::string& error);

}  // namespace devserver
