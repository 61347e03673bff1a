// A program that uses the analytics SDK the way the installer does, for tests that need several
// processes of one executable: it prints the device identifier, or reports events and stops.
//
//   travik_peer device-id [--facts-root DIR] [--slow-ms N]     (DIR a Windows path)
//   travik_peer report --key KEY --count N [--threads T] [--tag TEXT] [--value-hex HEX]
//                      [--stop-wait MS] [--hold] [--late N] [--pace-us N] [--print-each]
//                      [--no-uninit]
//
// "report" prints "reported" once every event is handed to the SDK; with --hold it then waits for
// its standard input to end before it stops the SDK and prints "stopped" with the milliseconds the
// stop took; --late reports that many more events after it. --pace-us pauses between events,
// --print-each prints "r" and the event's number as each report returns, and --no-uninit leaves the
// SDK to the exit.
#include "identity/device_id.h"
#include "identity/machine_facts.h"
#include "platform/broken_pipes.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "report/travik_client.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Facts that take their time, so that a test can catch a copy while it computes.
class SlowFacts : public identity::MachineFacts {
 public:
  SlowFacts(identity::SysfsMachineFacts inner, int delay_ms) : inner_(std::move(inner)), delay_ms_(delay_ms) {}
  std::vector<identity::NetworkAdapter> Adapters() const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    return inner_.Adapters();
  }
  std::optional<identity::DiskIdentity> FirstDisk() const override { return inner_.FirstDisk(); }
  std::string CpuBrand() const override { return "Fixture CPU @ 3.00GHz"; }

 private:
  identity::SysfsMachineFacts inner_;
  int delay_ms_;
};

std::map<std::string, std::string> Options(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--hold" || name == "--print-each" || name == "--no-uninit") {
      options[name] = "1";
    } else if (i + 1 < argc) {
      options[name] = argv[++i];
    }
  }
  return options;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

int PrintDeviceId(std::map<std::string, std::string>& options) {
  static SlowFacts facts(options.count("--facts-root")
                             ? identity::SysfsMachineFacts(platform::HostPath(platform::WidenUtf8(options["--facts-root"])))
                             : identity::SysfsMachineFacts(),
                         options.count("--slow-ms") ? std::stoi(options["--slow-ms"]) : 0);
  identity::SetMachineFactsForTesting(&facts);
  std::printf("%s\n", VwmiciOaohim::YhjqrtOzujbxRv().c_str());
  return 0;
}

int Report(std::map<std::string, std::string>& options) {
  TravikConfig config;
  config.app_key = options["--key"];
  config.upload_type = 1;
  config.storage_enabled = 1;
  config.stop_wait_ms = options.count("--stop-wait") ? std::stoi(options["--stop-wait"]) : 5000;
  TravikClient::InitSDK(config);
  const int count = std::stoi(options["--count"]);
  const int threads = options.count("--threads") ? std::stoi(options["--threads"]) : 1;
  const std::string tag = options["--tag"];
  const std::string value = FromHex(options["--value-hex"]);
  const auto pace = std::chrono::microseconds(options.count("--pace-us") ? std::stoi(options["--pace-us"]) : 0);
  const bool print_each = options.count("--print-each") > 0;
  std::vector<std::thread> reporters;
  for (int t = 0; t < threads; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        TravikClient::Report("peer_event", {{"i", std::to_string(i)}, {"tag", tag}, {"value", value}},
                             Travik::kPriorityNormal);
        if (print_each) {
          std::printf("r %d\n", i);
          std::fflush(stdout);
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
      }
    });
  }
  for (auto& r : reporters) r.join();
  std::printf("reported\n");
  std::fflush(stdout);
  if (options.count("--hold")) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (options.count("--no-uninit")) return 0;
  const auto stop_start = std::chrono::steady_clock::now();
  TravikClient::UninitSDK();
  std::printf("stopped %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - stop_start)
                                                           .count()));
  std::fflush(stdout);
  // Reported after the stop: nothing sends these; the exit keeps them for the next process.
  const int late = options.count("--late") ? std::stoi(options["--late"]) : 0;
  for (int i = 0; i < late; ++i)
    TravikClient::Report("peer_event", {{"i", std::to_string(i)}, {"tag", tag}}, Travik::kPriorityNormal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (argc < 2) return 2;
  auto options = Options(argc, argv);
  if (std::strcmp(argv[1], "device-id") == 0) return PrintDeviceId(options);
  if (std::strcmp(argv[1], "report") == 0) return Report(options);
  return 2;
}
