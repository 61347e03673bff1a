// The devserver program: an HTTPS and a plain HTTP server on 127.0.0.1 serving the static files of
// --root, the server APIs on the HTTPS server (faults scripted by --api-script), and with
// --report-key (the report server's private key, PEM) the analytics report receiver, on
// --report-port when given, appending what it receives to --report-log when given, and the diagnosis
// upload on the HTTPS server, keeping each upload in --upload-dir when given, and a black hole that
// takes connections and never answers. --rate-mib N sends the static files at N MiB/s in all, shared
// by every connection (a link a person can watch). Writes {"http": port, "https": port, "black_hole": port,
// "report": port} to --port-file once all listen; stops on SIGINT or SIGTERM.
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

#include "base/json_parse.h"
#include "platform/broken_pipes.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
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

int Usage() {
  std::fprintf(stderr,
               "usage: devserver [--root DIR] [--port-file FILE] [--http-port N] [--https-port N]"
               " [--report-key PEM] [--report-port N] [--report-log FILE] [--api-script JSON]"
               " [--upload-dir DIR] [--rate-mib N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  devserver::Options https_options, http_options;
  https_options.tls = true;
  std::string port_file;
  std::string report_key_file;
  std::string report_log;
  std::filesystem::path upload_dir;
  int report_port_wanted = 0;
  devserver::ApiScript api_script;
  std::uint64_t rate_mib = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--root") {
      https_options.root = http_options.root = value;
    } else if (arg == "--report-key") {
      report_key_file = value;
    } else if (arg == "--upload-dir") {
      upload_dir = value;
    } else if (arg == "--report-log") {
      report_log = value;
    } else if (arg == "--report-port") {
      report_port_wanted = std::atoi(value.c_str());
      if (report_port_wanted <= 0 || report_port_wanted > 65535) return Usage();
    } else if (arg == "--api-script") {
      std::ifstream in(value, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto script = base::ParseJsonBounded(text);
      if (!script) return Usage();
      api_script = devserver::ParseApiScript(*script);
    } else if (arg == "--rate-mib") {
      const int mib = std::atoi(value.c_str());
      if (mib <= 0 || mib > 1 << 20) return Usage();
      rate_mib = static_cast<std::uint64_t>(mib);
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--http-port" || arg == "--https-port") {
      const int port = std::atoi(value.c_str());
      if (port <= 0 || port > 65535) return Usage();
      (arg == "--http-port" ? http_options : https_options).port = port;
    } else {
      return Usage();
    }
  }
  api_script.files.shared_bytes_per_second = rate_mib << 20;
  devserver::DevServer https(https_options);
  devserver::DevServer http(http_options);
  if (!https.ok() || !http.ok()) {
    std::fprintf(stderr, "devserver: cannot listen\n");
    return 1;
  }
  const devserver::BlackHole black_hole;
  nlohmann::json ports{{"http", http.port()}, {"https", https.port()}, {"black_hole", black_hole.port()}};
  MountEndpoints(https, http, ports, https_options.root, api_script, upload_dir);
  std::unique_ptr<devserver::ReportReceiver> report;
  if (!report_key_file.empty()) {
    std::ifstream key_in(report_key_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
    report = std::make_unique<devserver::ReportReceiver>(pem);
    const bool logging = report_log.empty() || report->LogEventsTo(report_log);
    const uint16_t report_port = report->Start(static_cast<uint16_t>(report_port_wanted));
    if (pem.empty() || report_port == 0 || !logging) {
      std::fprintf(stderr, "devserver: cannot start the report receiver\n");
      return 1;
    }
    ports["report"] = report_port;
  }
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << ports.dump() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::printf("devserver: %s %s\n", https.BaseUrl().c_str(), http.BaseUrl().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) pause();
  return 0;
}
