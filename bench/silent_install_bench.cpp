// A whole silent install of a large channel against the sum of its parts, measured in the same run:
// the sealed installer installs the three components from the devserver on loopback into a fresh
// sandbox root; the parts are the same archives fetched by `aria2c` from the same server, extracted
// by `7z x`, and their setup programs run. Reports time_vs_parts = installer time / sum of parts
// (medians over interleaved rounds after a warm-up), the parts' medians, and the installer's own
// download and install stages as its log times them.
//
// The channel is the fixture channel with generated data added to each archive (half to the store
// client, a quarter to each engine component): fast pseudo-random bytes that LZMA2 cannot shrink,
// so the archives keep the channel's size. KESTRUN_BENCH_INSTALL_MIB (default 1024) sets the data
// size, KESTRUN_BENCH_ROUNDS (default 5) the measured rounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "interleaved_rounds.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1024 * 1024;
const std::int64_t kDataBytes = testsupport::EnvNumber("KESTRUN_BENCH_INSTALL_MIB", 1024) * kMiB;
const int kRounds = static_cast<int>(std::max<std::int64_t>(5, testsupport::EnvNumber("KESTRUN_BENCH_ROUNDS", 5)));

struct Component {
  const char* name;
  double share;  // of the generated data
};
constexpr Component kComponents[] = {{"KestrunAndroid", 0.25}, {"KestrunEngine", 0.25}, {"KestrunStore", 0.5}};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `bytes` of xorshift output into files of at most 64 MiB under `folder`.
void WriteData(const fs::path& folder, std::int64_t bytes, std::uint64_t seed) {
  fs::create_directories(folder);
  std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
  std::uint64_t x = seed | 1;
  for (int file = 0; bytes > 0; ++file) {
    std::ofstream out(folder / ("part-" + std::to_string(file) + ".bin"), std::ios::binary);
    for (std::int64_t in_file = 0; in_file < 64 * kMiB && bytes > 0; in_file += kMiB, bytes -= kMiB) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::int64_t>(bytes, kMiB)));
    }
  }
}

// The fields of a "[report] installer_stage: key=value, ..." log line (in key order, the common
// fields among them), or none for another line.
std::map<std::string, std::string> StageFields(const std::string& line) {
  constexpr std::string_view kTag = "[report] installer_stage: ";
  std::map<std::string, std::string> fields;
  const auto tag = line.find(kTag);
  if (tag == std::string::npos) return fields;
  std::string_view rest = std::string_view(line).substr(tag + kTag.size());
  while (!rest.empty()) {
    const auto end = std::min(rest.find(", "), rest.size());
    const std::string_view field = rest.substr(0, end);
    if (const auto equals = field.find('='); equals != std::string_view::npos)
      fields.emplace(field.substr(0, equals), field.substr(equals + 1));
    rest.remove_prefix(std::min(end + 2, rest.size()));
  }
  return fields;
}

// The time of day of a log line ("[MM-DD HH:MM:SS.mmm] ..."), in seconds; negative without one.
double LogSeconds(const std::string& line) {
  int month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (std::sscanf(line.c_str(), "[%d-%d %d:%d:%d.%d]", &month, &day, &hours, &minutes, &seconds, &millis) != 6) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0;
}

class Channel {
 public:
  Channel() {
    const fs::path work = testsupport::MakeTempDir("bench-install");
    server_root_ = work / "server";
    const fs::path components = server_root_ / "components";
    fs::create_directories(components);
    for (const auto& entry : fs::directory_iterator(KESTRUN_FIXTURE_CHANNEL)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), components / entry.path().filename());
    }
    for (const Component& c : kComponents) {
      const fs::path staging = work / "staging" / c.name;
      WriteData(staging / "data", static_cast<std::int64_t>(kDataBytes * c.share), std::hash<std::string>{}(c.name));
      if (testsupport::RunQuiet({"7z", "a", "-bd", "-y", "-mx1", (components / (std::string(c.name) + ".7z")).string(), "data"},
                                staging) != 0) {
        return;
      }
      fs::remove_all(staging);
      archives_.push_back(components / (std::string(c.name) + ".7z"));
    }
    for (const auto& archive : archives_) bytes_ += static_cast<std::int64_t>(fs::file_size(archive));

    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = server_root_, .tls = true});
    devserver::MountApiEndpoints(*server_, server_root_, {});
    keys_ = devserver::GenerateRsaKeyPair(1024);
    receiver_ = std::make_unique<devserver::ReportReceiver>(keys_.private_pem);
    const std::uint16_t report_port = receiver_->Start();
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    testsupport::UseSettings(
        {{"net", {{"production_host", host}, {"test_host", host}, {"ca_bundle", KESTRUN_CA_BUNDLE}}},
         {"report", {{"host", "127.0.0.1"}, {"port", report_port}, {"rsa_public_key", keys_.public_pem}}}});

    std::ofstream(work / "channel.json") << nlohmann::json{{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 2},
                                                           {"pullup_type", 0}}
                                                .dump();
    installer_ = work / "KestrunInstaller.exe";
    if (testsupport::RunQuiet({KESTRUN_SEAL_PATH, KESTRUN_INSTALLER_PATH, (work / "channel.json").string(),
                               installer_.string()}) != 0) {
      installer_.clear();
    }
    runs_ = work / "runs";
  }
  ~Channel() {
    if (receiver_) receiver_->Stop();
  }

  bool ok() const { return archives_.size() == std::size(kComponents) && server_ && server_->ok() && !installer_.empty(); }
  std::int64_t bytes() const { return bytes_; }

  struct InstallRun {
    double seconds = -1;  // the whole run; negative when it failed
    // What its log says the download stage and the install stage took (from the "installer_stage"
    // events): the rest is start-up, list request, registry and shut-down.
    double download = 0, install = 0;
  };

  // The sealed installer in a sandbox root of its own, with the engine components taken in.
  InstallRun Install() {
    const fs::path root = FreshFolder();
    InstallRun run;
    const auto started = Clock::now();
    const int code = testsupport::RunQuiet(
        {"env", "KESTRUN_ROOT=" + root.string(), installer_.string(), "--engine-type", "1"});
    run.seconds = code == 0 ? SecondsSince(started) : -1;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() != "kestrun_install.log") continue;
      std::ifstream log(entry.path());
      // A stage runs from its first component's begin to its last component's end: a component's
      // download ends after its MD5, which runs while the next one downloads.
      std::map<std::string, std::pair<double, double>> spans;  // state -> first begin, last end
      for (std::string line; std::getline(log, line);) {
        const std::map<std::string, std::string> fields = StageFields(line);
        const double at = LogSeconds(line);
        if (fields.count("begin") == 0 || fields.count("state") == 0 || at < 0) continue;
        const auto span = spans.try_emplace(fields.at("state"), at, at).first;
        if (fields.at("begin") == "0") span->second.second = at;
      }
      const auto length = [&](const std::string& state) {
        const auto span = spans.find(state);
        return span == spans.end() ? 0.0 : std::fmod(span->second.second - span->second.first + 86400, 86400);
      };
      run.download = length("1");
      run.install = length("3");
    }
    fs::remove_all(root);
    return run;
  }

  struct Parts {
    double download = -1, extract = -1, setup = -1;
    double sum() const { return download + extract + setup; }
  };

  // The archives fetched by aria2c (one after another, each over as many connections as the
  // installer uses), extracted by 7z, and their setup programs run.
  Parts RunParts() {
    Parts parts;
    const fs::path folder = FreshFolder();
    const std::string connections =
        std::to_string(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16));
    std::vector<std::string> fetch = {"aria2c", "-q", "--no-conf", "-Z", "-j", "1", "-x", connections, "-s", connections,
                                      "-k", "1M", "--file-allocation=falloc", "--allow-overwrite=true",
                                      "--auto-file-renaming=false", "--max-tries=1", "--ca-certificate=" KESTRUN_CA_BUNDLE,
                                      "-d", folder.string()};
    for (const auto& archive : archives_) fetch.push_back(server_->Url("/components/" + archive.filename().string()));
    auto started = Clock::now();
    const bool fetched = testsupport::RunQuiet(fetch) == 0;
    parts.download = SecondsSince(started);

    bool extracted = fetched;
    started = Clock::now();
    for (const auto& archive : archives_) {
      const std::string out = "-o" + (folder / archive.stem()).string();
      extracted = extracted && testsupport::RunQuiet({"7z", "x", "-bd", "-y", out, (folder / archive.filename()).string()}) == 0;
    }
    parts.extract = SecondsSince(started);

    bool set_up = extracted;
    started = Clock::now();
    for (const auto& archive : archives_) {
      set_up = set_up && testsupport::RunQuiet({(folder / archive.stem() / "Setup.exe").string(), "--install", "1",
                                                "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}) == 0;
    }
    parts.setup = SecondsSince(started);
    fs::remove_all(folder);
    if (!set_up) parts.download = -1;
    return parts;
  }

 private:
  fs::path FreshFolder() {
    const fs::path folder = runs_ / std::to_string(++run_);
    fs::create_directories(folder);
    return folder;
  }

  fs::path server_root_, installer_, runs_;
  std::vector<fs::path> archives_;
  std::int64_t bytes_ = 0;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::RsaKeyPair keys_;
  std::unique_ptr<devserver::ReportReceiver> receiver_;
  int run_ = 0;
};

void SilentInstall(benchmark::State& state) {
  Channel channel;
  if (!channel.ok()) {
    state.SkipWithError("the channel, the server or the sealed installer could not be made");
    return;
  }
  bool failed = false;
  std::vector<Channel::InstallRun> installs;
  std::vector<Channel::Parts> parts;
  const testsupport::Contender install = [&] {
    const Channel::InstallRun run = channel.Install();
    failed |= run.seconds < 0;
    installs.push_back(run);
    return run.seconds;
  };
  const testsupport::Contender sum_of_parts = [&] {
    const Channel::Parts p = channel.RunParts();
    failed |= p.download < 0;
    parts.push_back(p);
    return p.sum();
  };
  for (auto _ : state) {
    const std::vector<double> medians = testsupport::InterleavedMedians({install, sum_of_parts}, kRounds);
    if (failed) {
      state.SkipWithError("an install or a part failed");
      return;
    }
    state.SetIterationTime(medians[0]);
    state.counters["time_vs_parts"] = medians[0] / medians[1];
    state.counters["installer_s"] = medians[0];
    state.counters["parts_s"] = medians[1];
  }
  // Medians of the pieces over the measured rounds (the first run of each only warmed up).
  installs.erase(installs.begin());
  parts.erase(parts.begin());
  const auto median_of = [](const auto& runs, auto piece) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*piece);
    return testsupport::Median(values);
  };
  state.counters["installer_download_s"] = median_of(installs, &Channel::InstallRun::download);
  state.counters["installer_install_s"] = median_of(installs, &Channel::InstallRun::install);
  state.counters["download_s"] = median_of(parts, &Channel::Parts::download);
  state.counters["extract_s"] = median_of(parts, &Channel::Parts::extract);
  state.counters["setup_s"] = median_of(parts, &Channel::Parts::setup);
  state.counters["channel_MiB"] = static_cast<double>(channel.bytes()) / kMiB;
}

BENCHMARK(SilentInstall)->Name("silent_install")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return testsupport::LoopbackBenchmarkMain(argc, argv); }
