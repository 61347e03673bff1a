// The devserver program: the local back end on 127.0.0.1 as a process of its own, for the end-to-end
// tests, the benchmarks and the demo. What it serves and its flags: tools/devserver/README.md,
// which `devserver --help` prints. Stops on SIGINT or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/broken_pipes.h"
#include "platform/resources.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/program_options.h"
#include "tools/devserver/report/report_receiver.h"

namespace {

// The place for the rest of the back end: the server APIs' replies and the upload endpoint mount
// on both servers (DevServer::Handle) and add what they listen on to `ports`.
void MountEndpoints(devserver::DevServer& https, devserver::DevServer& http, nlohmann::json& /*ports*/,
                    const std::filesystem::path& root, const devserver::ApiScript& api_script,
                    const std::filesystem::path& upload_dir) {
  devserver::MountApiEndpoints(https, root, api_script);
  devserver::MountUploadEndpoint(https, api_script, upload_dir);
  http.SetFileFaults(api_script.files);
}

volatile std::sig_atomic_t g_stop = 0;

// The help is tools/devserver/README.md, linked into the program as a resource.
int PrintHelp() {
  const auto help = platform::FindResource(L"TEXT", 1);
  if (!help) return 1;
  std::fwrite(help->data(), 1, help->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::string error;
  const auto options = devserver::ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "devserver: %s (devserver --help lists the flags)\n", error.c_str());
    return 2;
  }
  if (options->help) return PrintHelp();
  devserver::DevServer https(options->https);
  devserver::DevServer http(options->http);
  if (!https.ok() || !http.ok()) {
    std::fprintf(stderr, "devserver: cannot listen\n");
    return 1;
  }
  const devserver::BlackHole black_hole;
  nlohmann::json ports{{"http", http.port()}, {"https", https.port()}, {"black_hole", black_hole.port()}};
  MountEndpoints(https, http, ports, options->https.root, options->api_script, options->upload_dir);
  std::unique_ptr<devserver::ReportReceiver> report;
  if (!options->report_key_file.empty()) {
    std::ifstream key_in(options->report_key_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
    report = std::make_unique<devserver::ReportReceiver>(pem);
    const bool logging = options->report_log.empty() || report->LogEventsTo(options->report_log);
    const uint16_t report_port = report->Start(static_cast<uint16_t>(options->report_port));
    if (pem.empty() || report_port == 0 || !logging) {
      std::fprintf(stderr, "devserver: cannot start the report receiver\n");
      return 1;
    }
    ports["report"] = report_port;
  }
  if (!options->port_file.empty()) {
    const std::string tmp = options->port_file + ".tmp";
    std::ofstream(tmp) << ports.dump() << "\n";
    std::rename(tmp.c_str(), options->port_file.c_str());
  }
  std::printf("devserver: %s %s\n", https.BaseUrl().c_str(), http.BaseUrl().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) pause();
  return 0;
}
