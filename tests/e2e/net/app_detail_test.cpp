/*
 * Checks GetAppDetail's three sources: the server's answer at kPath, the row stored under the
 * package's key in the Configs.db table, and a map kept for the process. Each case scripts one
 * reply and may plant a stored row first. A detail from the server is both stored and mapped. A
 * stored row answers when the server's reply lacks the package or cannot be used. No row helps
 * when the request fails with an error status.
 */
#include "net/api/app_detail.h"

#include "app/multi_inst.h"
#include "net/api/config_tables.h"
#include "platform/paths.h"
#include "tests/support/net/server_api_setup.h"

namespace net {
namespace {

using testing::ServerApiTest;
using devserver::Status;
using nlohmann::json;

constexpr const char* kPath = "/pc_lmr_client/daruv_get_app_detail";

// One app element as the server sends it, with game_type as a number.
json Element(const std::string& pkg, const std::string& name) {
  return {{"pkg_name", pkg}, {"app_name", name}, {"icon", "https://127.0.0.1/i.png"},
          {"downloader_icon", "https://127.0.0.1/d.png"}, {"game_type", 3}};
}

// A successful answer whose data maps the package name to its element.
json Answer(const std::string& pkg, const json& element) { return {{"code", 0}, {"data", {{"apps", {{pkg, element}}}}}}; }

class AppDetailTest : public ServerApiTest {
 protected:
  void SetUp() override {
    ServerApiTest::SetUp();
    app::MultiInst::Instance().Init(L"Kestrun");
  }
  // The key under which a package's detail is stored.
  static std::string Key(const std::string& pkg) { return "kestrun." + pkg + ".fetcher.cache.app_detail"; }
  // Each call opens the table anew, so the test sees what GetAppDetail wrote.
  static void Store(const std::string& pkg, const std::string& value) {
    config_table::ConfigTable table(ConfigDatabasePath(L"Configs.db"));
    ASSERT_TRUE(table.Set({Key(pkg), value, false, ""}));
  }
  static std::optional<std::string> Stored(const std::string& pkg) {
    config_table::ConfigTable table(ConfigDatabasePath(L"Configs.db"));
    const auto row = table.Get(Key(pkg));
    return row ? std::optional(row->value) : std::nullopt;
  }
};

TEST_F(AppDetailTest, ServerAnswersStoredRowsAndTheProcessMap) {
  // The row planted for each case with a stored row except broken.stored, which gets text that is
  // not JSON.
  const std::string stored_row = Element("pkg", "From an earlier run").dump();
  json typed_as_text = Element("type.stored", "X");
  // game_type given as text makes the server's element unusable, so the stored row answers
  // instead.
  typed_as_text["game_type"] = "3";
  const struct {
    const char* pkg;
    bool row_stored;
    devserver::Reply reply;
    std::optional<std::string> app_name;
  } cases[] = {
      {"fresh", false, Status(200, Answer("fresh", Element("fresh", "Fresh")).dump()), "Fresh"},
      {"missing.stored", true, Status(200, Answer("other", Element("other", "Other")).dump()), "From an earlier run"},
      {"missing.none", false, Status(200, Answer("other", Element("other", "Other")).dump()), std::nullopt},
      {"error.stored", true, Status(500, Answer("error.stored", Element("error.stored", "X")).dump()), std::nullopt},
      {"type.stored", true, Status(200, Answer("type.stored", typed_as_text).dump()),
       "From an earlier run"},
      {"broken.stored", true, Status(200, "{}"), std::nullopt},
      {"notjson.stored", true, Status(200, "<html>"), "From an earlier run"},
  };
  for (const auto& c : cases) {
    if (c.row_stored) Store(c.pkg, std::string(c.pkg) == "broken.stored" ? "{not json" : stored_row);
    production.Script(kPath, {c.reply});
    const auto detail = GetAppDetail(c.pkg);
    EXPECT_EQ(detail ? std::optional(detail->app_name) : std::nullopt, c.app_name) << c.pkg;
  }
  // A detail from the server was stored and is now answered from the map without a request.
  EXPECT_EQ(Stored("fresh"), Element("fresh", "Fresh").dump());
  // The server would now fail, so an answer for fresh can only come from the map.
  production.ClearRequests();
  production.Script(kPath, {Status(500)});
  ASSERT_TRUE(GetAppDetail("fresh"));
  EXPECT_EQ(GetAppDetail("fresh")->game_type, 3);
  EXPECT_TRUE(production.Requests().empty());
  // A stored row that answered is not put into the map: the next call asks again.
  GetAppDetail("missing.stored");
  EXPECT_EQ(production.Requests().size(), 1u);
}

TEST_F(AppDetailTest, DeveloperIsKeptOnlyWhenPresent) {
  json with = Element("dev", "With");
  with["developer"] = "Corvane Samples";
  // Two replies scripted in order, one for each request.
  production.Script(kPath, {Status(200, Answer("dev", with).dump()), Status(200, Answer("nodev", Element("nodev", "No")).dump())});
  EXPECT_EQ(GetAppDetail("dev")->developer, "Corvane Samples");
  // developer is optional: absent from the answer means absent from the detail and left out of the
  // stored row.
  EXPECT_FALSE(GetAppDetail("nodev")->developer);
  EXPECT_EQ(json::parse(*Stored("dev"))["developer"], "Corvane Samples");
  EXPECT_FALSE(json::parse(*Stored("nodev")).contains("developer"));
}

TEST_F(AppDetailTest, ADatabaseThatCannotBeOpenedStillGivesTheServersDetail) {
  // A folder where the database file goes, in whichever folder this process keeps it.
  ASSERT_TRUE(platform::CreateDirectories(ConfigDatabasePath(L"Configs.db")));
  production.Script(kPath, {Status(200, Answer("p", Element("p", "Served")).dump())});
  const auto detail = GetAppDetail("p");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->app_name, "Served");
  production.Script(kPath, {Status(200, "{}")});
  // With nothing stored, an answer without the package gives nothing; the failure to open the
  // database is logged.
  EXPECT_FALSE(GetAppDetail("q"));
  EXPECT_TRUE(Contains(LogText(), "open config database fail, "));
}

}  // namespace
}  // namespace net
