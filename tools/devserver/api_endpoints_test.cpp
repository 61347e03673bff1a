// The devserver program answers the server APIs, with the faults its script names.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_env.h"
#include "tests/support/devserver/devserver_program.h"
#include "tools/devserver/devserver.h"

namespace devserver {
namespace {

using testing::DevServerProgram;
using nlohmann::json;

// fail_first 1 makes the first POST of each path fail and the second succeed. hostile_name appends
// a third component to the list.
TEST(DevServerProgram, AnswersTheFiveApiPathsAsScripted) {
  const auto dir = testsupport::MakeTempDir("api");
  std::filesystem::create_directories(dir / "components");
  std::ofstream(dir / "components" / "store.7z") << "archive";
  std::ofstream(dir / "components" / "engine.7z") << "archive";
  // The channel's list gives the versions: its own, and one component's own.
  std::ofstream(dir / "components" / "components.json")
      << R"({"version":"5.2.0.1","components":[{"name":"store","type":1,"version":"5.2.0.7"},{"name":"engine","type":2}]})";
  std::ofstream(dir / "script.json") << R"({"client_update":"hostile_name","fail_first":1})";
  DevServerProgram program(dir, {"--root", dir.string(), "--api-script", (dir / "script.json").string()});
  const auto& ports = program.ports;
  ASSERT_TRUE(ports.is_object());

  // The client checks the server's certificate against the test CA.
  httplib::Client client("https://127.0.0.1:" + std::to_string(ports["https"].get<int>()));
  client.set_ca_cert_path(BuiltTestCerts().ca());
  client.enable_server_certificate_verification(true);
  // This pkg_name becomes the key under data/apps, which the application-detail pointers below
  // rely on.
  const std::string body = R"({"pkg_name":"com.sample.game"})";
  const struct {
    const char* path;
    const char* pointer;  // a JSON pointer into the reply that must be present
  } cases[] = {
      {"/pc_lmr/daruv_get_downloader_policy", "/data/md5"},
      {"/v3/daruv_client_update", "/data/components/1/name"},
      {"/pc_lmr_client/daruv_get_app_detail", "/data/apps/com.sample.game/app_name"},
      {"/pc_lmr/daruv_get_app_detail", "/data/apps/com.sample.game/icon"},
      {"/pclmropen/daruv_recall", "/queue/0/items/0/fieldS/content"},
  };
  // Each path has its own counter, so every path's first call still fails even after earlier paths
  // have passed their threshold.
  for (const auto& c : cases) {
    const auto failed = client.Post(c.path, body, "application/json");
    ASSERT_TRUE(failed) << c.path;
    EXPECT_EQ(failed->status, 500) << c.path;  // the first call of each path
    const auto answered = client.Post(c.path, body, "application/json");
    ASSERT_TRUE(answered) << c.path;
    EXPECT_EQ(answered->status, 200) << c.path;
    const json reply = json::parse(answered->body, nullptr, false);
    EXPECT_TRUE(reply.contains(json::json_pointer(c.pointer))) << c.path << " " << answered->body;
  }
  const auto list = json::parse(client.Post("/v3/daruv_client_update", body, "application/json")->body);
  EXPECT_EQ(list["data"]["version"], "5.2.0.1");
  EXPECT_EQ(list["data"]["components"][0]["name"], "engine");
  EXPECT_EQ(list["data"]["components"][0]["type"], 2);
  EXPECT_EQ(list["data"]["components"][0]["version"], "5.2.0.1");
  EXPECT_EQ(list["data"]["components"][1]["name"], "store");
  EXPECT_EQ(list["data"]["components"][1]["version"], "5.2.0.7");
  // The scripted entry comes after the sorted archives.
  EXPECT_EQ(list["data"]["components"][2]["name"], "..\\..\\Windows");

  // Stop returns a wait status, so WIFEXITED and WEXITSTATUS are used to check for a clean exit
  // with 0.
  const int status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerProgram, RedirectsEveryApiPostWhenScripted) {
  const auto dir = testsupport::MakeTempDir("api-redirect");
  std::filesystem::create_directories(dir / "components");
  // No APIs are named, so the redirect hits every API path. negative_size is part of the built
  // reply, not a fault.
  std::ofstream(dir / "script.json") << R"({"redirect":307,"client_update":"negative_size"})";
  std::ofstream(dir / "components" / "store.7z") << "archive";
  DevServerProgram program(dir, {"--root", dir.string(), "--api-script", (dir / "script.json").string()});
  ASSERT_TRUE(program.ports.is_object());
  httplib::Client client("https://127.0.0.1:" + std::to_string(program.ports["https"].get<int>()));
  client.set_ca_cert_path(BuiltTestCerts().ca());
  client.enable_server_certificate_verification(true);
  const auto redirected = client.Post("/v3/daruv_client_update", "{}", "application/json");
  ASSERT_TRUE(redirected);
  // The client does not follow the redirect, so the 307 and its Location header are seen directly.
  EXPECT_EQ(redirected->status, 307);
  EXPECT_EQ(redirected->get_header_value("Location"), "/redirected/v3/daruv_client_update");
  // The target answers both POST and GET with the same built reply, so the edited size of -5
  // appears either way.
  for (const bool post : {true, false}) {
    const auto target = post ? client.Post("/redirected/v3/daruv_client_update", "{}", "application/json")
                             : client.Get("/redirected/v3/daruv_client_update");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->status, 200);
    EXPECT_EQ(json::parse(target->body)["data"]["components"][0]["size"], -5);
  }
  program.Stop();
}

// The faults that cut or shorten a body: on the APIs the script names (the others answer whole),
// and on the files under the named folder. Each reply announces more than it sends, then closes.
TEST(DevServerProgram, ShortAndCutBodiesHitOnlyWhatTheScriptNames) {
  // 100000 bytes give round expectations: a cut sends 50000, and a short body announces 100000 +
  // 1048576.
  const std::string archive(100000, 'a');
  struct Received {
    std::string body;
    std::string length;
    bool whole;
  };
  const auto fetch = [&](const json& ports, const std::string& method, const std::string& path) {
    httplib::Client client("https://127.0.0.1:" + std::to_string(ports["https"].get<int>()));
    client.set_ca_cert_path(BuiltTestCerts().ca());
    Received got;
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = "{}";
    // The headers arrive before the body, so Content-Length is recorded even when the connection
    // closes early.
    req.response_handler = [&](const httplib::Response& res) {
      got.length = res.get_header_value("Content-Length");
      return true;
    };
    req.content_receiver = [&](const char* data, size_t size, std::uint64_t, std::uint64_t) {
      got.body.append(data, size);
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    // send reports failure when the server closes before the announced length, which gives whole =
    // false.
    got.whole = client.send(req, res, error);
    return got;
  };
  const struct {
    const char* script;
    std::string cut_path, whole_path, method;
    std::size_t sent;       // of the cut path's body
    std::size_t announced;  // its Content-Length
  } cases[] = {
      {R"({"cut_body":true,"apis":["policy"]})", "/pc_lmr/daruv_get_downloader_policy", "/v3/daruv_client_update",
       "POST", 0, 0},
      {R"({"short_body":true,"apis":["client_update"]})", "/v3/daruv_client_update",
       "/pc_lmr/daruv_get_downloader_policy", "POST", 0, 1 << 20},
      {R"({"files":{"cut_body":true,"only_under":"/components/"}})", "/components/store.7z",
       "/installer/KestrunInstaller.exe", "GET", archive.size() / 2, archive.size()},
      {R"({"files":{"short_body":true,"only_under":"/installer/"}})", "/installer/KestrunInstaller.exe",
       "/components/store.7z", "GET", archive.size(), archive.size() + (1 << 20)},
  };
  // Each case gets a fresh directory and server, so fault settings never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto dir = testsupport::MakeTempDir("api-faults");
    std::filesystem::create_directories(dir / "components");
    std::filesystem::create_directories(dir / "installer");
    std::ofstream(dir / "components" / "store.7z") << archive;
    std::ofstream(dir / "installer" / "KestrunInstaller.exe") << archive;
    std::ofstream(dir / "script.json") << c.script;
    DevServerProgram program(dir, {"--root", dir.string(), "--api-script", (dir / "script.json").string()});
    ASSERT_TRUE(program.ports.is_object());
    const Received cut = fetch(program.ports, c.method, c.cut_path);
    EXPECT_FALSE(cut.whole);
    // Every fault sends fewer bytes than it announces.
    EXPECT_LT(cut.body.size(), std::stoull(cut.length));
    if (c.method == "GET") {
      EXPECT_EQ(cut.body.size(), c.sent);
      EXPECT_EQ(std::stoull(cut.length), c.announced);
    } else if (c.announced != 0) {
      EXPECT_EQ(std::stoull(cut.length), cut.body.size() + c.announced);  // the whole reply, and more
      EXPECT_TRUE(json::accept(cut.body));
    } else {
      // A cut API reply sends exactly half its announced length.
      EXPECT_EQ(cut.body.size(), std::stoull(cut.length) / 2);
    }
    // An unnamed API, or a file outside only_under, answers in full.
    const Received whole = fetch(program.ports, c.method, c.whole_path);
    EXPECT_TRUE(whole.whole);
    EXPECT_EQ(whole.body.size(), std::stoull(whole.length));
    program.Stop();
  }
}

}  // namespace
}  // namespace devserver
