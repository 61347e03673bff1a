// Test support of the diagnosis and feedback tests: the diagnosis back end (an in-process TLS
// devserver with the upload endpoint), a journal exporter made of the fixture program, the codec
// library where the bundle looks for it, and a recording URL opener.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "sandbox_env.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"

namespace sysinfo::testing {

class DiagnosisBackEnd {
 public:
  explicit DiagnosisBackEnd(const devserver::ApiScript& script = {})
      : upload_dir_(testsupport::MakeTempDir("uploads")) {
    devserver::MountUploadEndpoint(server_, script, upload_dir_);
  }
  devserver::DevServer& server() { return server_; }
  const std::filesystem::path& upload_dir() const { return upload_dir_; }
  // The "net" settings that send the server requests here.
  nlohmann::json NetSettings() const {
    return {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"production_host", "127.0.0.1:" + std::to_string(server_.port())}};
  }
  std::vector<devserver::LoggedRequest> Uploads() const { return server_.Requests(); }
  // True once `count` uploads have arrived and are kept in the upload folder (a request is logged
  // as it comes in, before its archive is written), false after `timeout`.
  bool WaitForUploads(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (server_.Requests().size() < count || !std::filesystem::exists(upload_dir_ / (std::to_string(count) + ".json"))) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::filesystem::path upload_dir_;
  devserver::DevServer server_{devserver::Options{.tls = true}};
};

// A copy of the fixture program that does what `script` says (see tests/fixtures/fixture_program.cpp).
inline std::filesystem::path ScriptedProgram(const std::string& name, const nlohmann::json& script) {
  const auto program = testsupport::MakeTempDir("program-" + name) / name;
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, program);
  std::ofstream(program.string() + ".fixture.json") << script.dump();
  return program;
}

// What the journal exporter writes into each export.
inline constexpr char kExportText[] = "__CURSOR=s=1;i=1\nMESSAGE=boot\n\n";

// The codec library as the bundle loads it: "7za.dll" in `folder`.
inline void PlaceArchiveLibrary(const std::wstring& folder) {
  std::filesystem::copy_file("/usr/lib/p7zip/7z.so", platform::HostPath(folder) / "7za.dll",
                             std::filesystem::copy_options::overwrite_existing);
}

// A query value with its %XX escapes decoded.
inline std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The page URL's origin and path, and its query as ordered (key, decoded value) pairs.
struct PageUrl {
  std::string page;
  std::vector<std::pair<std::string, std::string>> query;
  std::string Value(const std::string& key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return "(missing)";
  }
};
inline PageUrl ParsePageUrl(const std::string& url) {
  PageUrl parsed;
  const auto question = url.find('?');
  parsed.page = url.substr(0, question);
  std::string_view rest = std::string_view(url).substr(question == std::string::npos ? url.size() : question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    parsed.query.emplace_back(std::string(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return parsed;
}

}  // namespace sysinfo::testing
