/*
 * Turns the program's argument list into ProgramOptions by looking each argument up in the kFlags
 * table, which also feeds ProgramFlags so the help test can check every name against the README.
 * Each entry's take function writes its value into the options and reports whether the value was
 * usable. An unknown flag, a missing value or an unusable value stops the parse with a message.
 * The file rate is copied into the API script only after all flags are read.
 */
#include "tools/devserver/program_options.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "base/json_parse.h"

namespace devserver {
namespace {

// A whole decimal number within [low, high].
std::optional<int> NumberIn(const std::string& text, int low, int high) {
  // from_chars takes an optional minus and digits only, so "80x" stops early and fails the end
  // check, " 5" or "" give an error code, and "-1" parses but falls below a low bound of 1.
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

struct Flag {
  std::string_view name;
  bool takes_value;
  // Takes the flag's value into `options`; false when the value is unusable.
  bool (*take)(const std::string& value, ProgramOptions& options);
};

// Ports are 1 to 65535, so 0 is refused here; report_port's default 0, a system-picked port, is
// had only by leaving the flag out.
bool TakePort(const std::string& value, int& port) {
  const auto number = NumberIn(value, 1, 65535);
  if (number) port = *number;
  return number.has_value();
}

// An unopenable file reads as empty text, which the tests expect to be refused; a parsed script
// replaces any earlier one.
bool TakeApiScript(const std::string& value, ProgramOptions& o) {
  std::ifstream in(value, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto script = base::ParseJsonBounded(text);
  if (script) o.api_script = ParseApiScript(*script);
  return script.has_value();
}

bool TakeRate(const std::string& value, ProgramOptions& o) {
  // Capping at 1 << 20 MiB keeps the later shift by 20 at most 1 << 40 bytes per second, well
  // inside 64 bits.
  const auto mib = NumberIn(value, 1, 1 << 20);
  if (mib) o.rate_mib = static_cast<std::uint64_t>(*mib);
  return mib.has_value();
}

constexpr Flag kFlags[] = {
    {"--help", false, [](const std::string&, ProgramOptions& o) { o.help = true; return true; }},
    {"--root", true, [](const std::string& v, ProgramOptions& o) { o.https.root = o.http.root = v; return true; }},
    {"--port-file", true, [](const std::string& v, ProgramOptions& o) { o.port_file = v; return true; }},
    {"--http-port", true, [](const std::string& v, ProgramOptions& o) { return TakePort(v, o.http.port); }},
    {"--https-port", true, [](const std::string& v, ProgramOptions& o) { return TakePort(v, o.https.port); }},
    {"--report-key", true, [](const std::string& v, ProgramOptions& o) { o.report_key_file = v; return true; }},
    {"--report-port", true, [](const std::string& v, ProgramOptions& o) { return TakePort(v, o.report_port); }},
    {"--report-log", true, [](const std::string& v, ProgramOptions& o) { o.report_log = v; return true; }},
    {"--api-script", true, TakeApiScript},
    {"--upload-dir", true, [](const std::string& v, ProgramOptions& o) { o.upload_dir = v; return true; }},
    {"--rate-mib", true, TakeRate},
};

}  // namespace

std::vector<std::string_view> ProgramFlags() {
  std::vector<std::string_view> names;
  for (const Flag& flag : kFlags) names.push_back(flag.name);
  return names;
}

std::optional<ProgramOptions> ParseProgramOptions(const std::vector<std::string>& args, std::string& error) {
  ProgramOptions options;
  options.https.tls = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const Flag* flag = nullptr;
    for (const Flag& candidate : kFlags) {
      if (candidate.name == args[i]) flag = &candidate;
    }
    if (flag == nullptr) {
      error = "unknown flag " + args[i];
      return std::nullopt;
    }
    if (flag->takes_value && i + 1 == args.size()) {
      error = args[i] + " wants a value";
      return std::nullopt;
    }
    // The pre-increment moves i past the value, so the loop's ++i lands on the next flag.
    const std::string value = flag->takes_value ? args[++i] : std::string();
    if (!flag->take(value, options)) {
      error = "unusable value of " + std::string(flag->name) + ": " + value;
      return std::nullopt;
    }
  }
  // After the loop: an API script given after the rate would otherwise drop it.
  options.api_script.files.shared_bytes_per_second = options.rate_mib << 20;
  return options;
}

}  // namespace devserver
