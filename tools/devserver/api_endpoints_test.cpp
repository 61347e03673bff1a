// The devserver program answers the server APIs, with the faults its script names.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_env.h"
#include "tests/support/devserver/devserver_program.h"
#include "tools/devserver/devserver.h"

namespace devserver {
namespace {

using nlohmann::json;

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

  httplib::Client client("https://127.0.0.1:" + std::to_string(ports["https"].get<int>()));
  client.set_ca_cert_path(BuiltTestCerts().ca());
  client.enable_server_certificate_verification(true);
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
  EXPECT_EQ(list["data"]["components"][2]["name"], "..\\..\\Windows");

  const int status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerProgram, RedirectsEveryApiPostWhenScripted) {
  const auto dir = testsupport::MakeTempDir("api-redirect");
  std::filesystem::create_directories(dir / "components");
  std::ofstream(dir / "script.json") << R"({"redirect":307,"client_update":"negative_size"})";
  std::ofstream(dir / "components" / "store.7z") << "archive";
  DevServerProgram program(dir, {"--root", dir.string(), "--api-script", (dir / "script.json").string()});
  ASSERT_TRUE(program.ports.is_object());
  httplib::Client client("https://127.0.0.1:" + std::to_string(program.ports["https"].get<int>()));
  client.set_ca_cert_path(BuiltTestCerts().ca());
  client.enable_server_certificate_verification(true);
  const auto redirected = client.Post("/v3/daruv_client_update", "{}", "application/json");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 307);
  EXPECT_EQ(redirected->get_header_value("Location"), "/redirected/v3/daruv_client_update");
  for (const bool post : {true, false}) {
    const auto target = post ? client.Post("/redirected/v3/daruv_client_update", "{}", "application/json")
                             : client.Get("/redirected/v3/daruv_client_update");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->status, 200);
    EXPECT_EQ(json::parse(target->body)["data"]["components"][0]["size"], -5);
  }
  program.Stop();
}

}  // namespace
}  // namespace devserver
