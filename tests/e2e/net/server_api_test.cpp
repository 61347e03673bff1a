/*
 * Checks each server API against replies scripted on the fixture's development servers
 * (`production` and `test_host`). Each test scripts the replies for a path first, then calls the
 * API and checks its result, the `config` error codes, the requests the server logged, the log
 * text and the monitor events. `UseApiSettings` changes retry counts, deadlines and defaults
 * between calls, and `ClearRequests` separates the phases of one test. `LatestInstallerTest` adds
 * helpers that place a file for the server to serve and a copy already at the download target, so
 * that download, reuse and refusal can be seen apart.
 */
#include <chrono>
#include <optional>
#include <string>

#include "app/multi_inst.h"
#include "base/md5.h"
#include "base/registry.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "net/net_settings.h"
#include "platform/paths.h"
#include "net/api/app_info.h"
#include "net/api/client_update.h"
#include "net/api/env_info.h"
#include "net/api/installer_update.h"
#include "net/api/json_read.h"
#include "net/api/recall.h"
#include "tests/support/net/server_api_setup.h"

namespace net {
namespace {

using testing::ServerApiTest;
using devserver::Reply;
using devserver::Status;
using nlohmann::json;

// Each API posts to one of these paths on the production server, and a test scripts its replies
// there before the call.
constexpr const char* kClientUpdatePath = "/v3/daruv_client_update";
constexpr const char* kPolicyPath = "/pc_lmr/daruv_get_downloader_policy";
constexpr const char* kAppDetailPath = "/pc_lmr_client/daruv_get_app_detail";
constexpr const char* kRecallPath = "/pclmropen/daruv_recall";

// A component entry that `RequestClientUpdateInfo` accepts as it is. Type 2 reads as
// `ComponentType::kVirtualizationEngine`, and the `name` parameter lets cases test the name's
// length and path rules.
json GoodComponent(const std::string& name = "engine") {
  return {{"size", 10}, {"type", 2}, {"name", name}, {"url", "https://127.0.0.1/x.7z"},
          {"md5", "0CC175B9C0F1B6A831C399E269772661"}, {"version", "1.0.0.1"}};
}

// The recall reply carries its content as JSON text inside queue[0].items[0].fieldS.content, so
// `content` is dumped to a string rather than nested as an object.
json RecallReplyWithContent(const json& content) {
  return {{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", content.dump()}}}}})}}})}};
}

// The default `EnvInfo` must give all 30 keys. The compact dump must have no spaces and keys in
// byte order, which is why "architecture" comes first.
TEST_F(ServerApiTest, EnvInfoIsCompactWithItsThirtyKeysInByteOrder) {
  const json j = EnvInfo{};
  EXPECT_EQ(j.size(), 30u);
  const std::string text = DumpCompact(j);
  EXPECT_TRUE(text.starts_with(R"({"architecture":"","architecture_machine":"","client_type":-1,)")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EnvInfo bad;
  // nlohmann's dump throws `type_error` on a string that is not valid UTF-8, so a bad locale fails
  // loudly instead of being sent.
  bad.locale = "\xFF";
  EXPECT_THROW(DumpCompact(json(bad)), json::type_error);
}

TEST_F(ServerApiTest, EachRequestBodyCarriesItsKeys) {
  // Every endpoint answers 500, so each call fails early; only the request bodies it sent are
  // checked.
  production.Script(kClientUpdatePath, {Status(500)});
  production.Script(kPolicyPath, {Status(500)});
  production.Script(kAppDetailPath, {Status(500)});
  production.Script(kRecallPath, {Status(500)});
  // 0x100000007 has bit 32 set. Its low 32 bits give the supply_channel of 7 that is checked
  // below.
  config.UpdateInstallConfig([](app::InstallConfig& held) { held.channel_id = 0x100000007ULL; });
  // This text goes out verbatim as the string value of the policy body's report_data.
  config.merged_install_json = R"({"channel_id":7})";
  UseApiSettings({{"client_update_tries", 1}});
  RequestClientUpdateInfo(config);
  GetInstallerUpdateInfo();
  RequestAppInfo("com.sample.game");
  FetchKWGroupCfg("");

  const struct {
    const char* path;
    std::set<std::string> keys;
  } cases[] = {
      {kClientUpdatePath, {"env_info", "guid", "oem_type", "scene", "supply_channel"}},
      {kPolicyPath, {"enableNewPolicy", "env_info", "report_data", "version"}},
      {kAppDetailPath, {"env_info", "pkg_name"}},
      {kRecallPath, {"condition", "reqHead"}},
  };
  std::map<std::string, json> bodies;
  // `emplace` keeps the first request seen per path, so a fallback request to the same path cannot
  // replace the body being checked.
  for (const auto& request : production.Requests()) bodies.emplace(request.path, json::parse(request.body));
  for (const auto& c : cases) {
    ASSERT_TRUE(bodies.contains(c.path)) << c.path;
    // The key sets must match exactly, so an extra key in a body fails just as a missing one does.
    EXPECT_EQ(Keys(bodies[c.path]), c.keys) << c.path;
  }
  const json& update = bodies[kClientUpdatePath];
  EXPECT_EQ(update["supply_channel"], 7u);  // the low 32 bits of the channel
  EXPECT_EQ(update["scene"], 2);
  EXPECT_EQ(update["guid"], VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_EQ(Keys(update["env_info"]).size(), 30u);
  EXPECT_EQ(bodies[kPolicyPath]["enableNewPolicy"], true);
  EXPECT_EQ(bodies[kPolicyPath]["report_data"], R"({"channel_id":7})");
  EXPECT_EQ(bodies[kAppDetailPath]["pkg_name"], "com.sample.game");
  const json& recall = bodies[kRecallPath];
  EXPECT_EQ(Keys(recall["reqHead"]), (std::set<std::string>{"cmd", "expSceneIds", "requestId", "userInfo"}));
  EXPECT_EQ(recall["reqHead"]["userInfo"]["guid"], VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_EQ(recall["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(recall["condition"]["bid"], "lmrpcclient");
  EXPECT_EQ(recall["condition"]["listS"]["scene"]["repStr"], json::array({"unkown"}));
  EXPECT_EQ(recall["condition"]["listS"]["error_code"]["repStr"], json::array({"0"}));
}

TEST_F(ServerApiTest, RecallSendsItsThreeHeadersAndANewRequestIdEachTime) {
  // The Content-Length line must equal the body's byte count, and the business id header echoes
  // the bid argument.
  const std::string body = *BuildRecallRequest("Cmd", "some_bid", json::object());
  EXPECT_EQ(RecallHeaderLines(body, "some_bid"),
            (std::vector<std::string>{"Content-Type: application/json", "Content-Length: " + std::to_string(body.size()),
                                      "Ual-Access-Businessid: some_bid"}));
  production.Script(kRecallPath, {Status(200, "{}")});
  // Two fetches of the same config, so their request ids can be compared.
  FetchKWGroupCfg("");
  FetchKWGroupCfg("");
  const auto requests = production.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The headers are asserted present before `find(...)->second`, so a missing header stops the
  // test instead of dereferencing `end()`.
  ASSERT_TRUE(requests[0].headers.contains("Ual-Access-Businessid") && requests[0].headers.contains("Content-Type"));
  EXPECT_EQ(requests[0].headers.find("Ual-Access-Businessid")->second, "lmrpcclient");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  const std::string first = json::parse(requests[0].body)["reqHead"]["requestId"];
  const std::string second = json::parse(requests[1].body)["reqHead"]["requestId"];
  // The id is 36 characters long and differs between the two calls.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(first, second);
}

TEST_F(ServerApiTest, TextThatIsNotUtf8InTheEnvironmentFailsBeforeAnyRequest) {
  // The substitute source puts invalid UTF-8 into `cpu_model`. Each API then fails while dumping
  // its body, before anything is posted.
  SetEnvInfoSource([] {
    EnvInfo info;
    info.cpu_model = "bad \xC3\x28";
    return info;
  });
  config.error_code = 0;
  EXPECT_FALSE(RequestClientUpdateInfo(config));
  // The client update call reports this failure as 104. The other two APIs only return an empty
  // result.
  EXPECT_EQ(config.error_code, 104);
  EXPECT_FALSE(RequestAppInfo("com.sample.game"));
  EXPECT_FALSE(GetInstallerUpdateInfo());
  SetEnvInfoSource(nullptr);
  EXPECT_TRUE(production.Requests().empty());
  EXPECT_TRUE(Contains(LogText(), "post data json dump fail, message: "));
}

TEST_F(ServerApiTest, DownloaderPolicyReplies) {
  // `need_update` is empty when no result is expected. The cases show that only the exact
  // "SUCCESS" is accepted, booleans read as 1 and 0, and a policy_id of 2.9 is taken. A missing
  // supply_id or an out-of-range 1e10 fails the reply.
  const struct {
    const char* reply;
    std::optional<std::int32_t> need_update;
    bool parse_failure_logged;
  } cases[] = {
      {R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":2,"supply_id":3,"download_url":"u","md5":"m"}})", 1, false},
      {R"({"msg":"success","data":{"need_update":1,"policy_id":2,"supply_id":3,"download_url":"u","md5":"m"}})", {}, false},
      {R"({"msg":200,"data":{}})", {}, true},
      {R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":2,"download_url":"u","md5":"m"}})", {}, true},
      {R"({"msg":"SUCCESS","data":{"need_update":true,"policy_id":2.9,"supply_id":3,"download_url":"u","md5":"m"}})", 1, false},
      {R"({"msg":"SUCCESS","data":{"need_update":false,"policy_id":2,"supply_id":3,"download_url":"u","md5":"m"}})", 0, false},
      {R"({"msg":"SUCCESS","data":{"need_update":1e10,"policy_id":2,"supply_id":3,"download_url":"u","md5":"m"}})", {}, true},
      {R"({"msg":"SUCCESS","data":[]})", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    production.Script(kPolicyPath, {Status(200, c.reply)});
    const auto info = GetInstallerUpdateInfo();
    // Comparing optionals fails both when a result comes unexpectedly and when an expected one is
    // absent.
    EXPECT_EQ(info ? std::optional(info->need_update) : std::nullopt, c.need_update) << c.reply;
    if (info) {
      EXPECT_EQ(info->supply_id, 3);
    }
  }
  // The lower-case "success" is the only failure without a parse-failure line.
  int expected = 0;
  // Each flag adds 0 or 1. Five cases are flagged: msg 200, no supply_id, 1e10, data as an array,
  // and not json.
  for (const auto& c : cases) expected += c.parse_failure_logged;
  EXPECT_EQ(Count(LogText(), "json parse fail, message: "), expected);
}

TEST_F(ServerApiTest, DownloaderPolicyFallsBackToTheSecondStackOnce) {
  // The 502 ends the first stack. The second reply in the script answers the second stack's single
  // request, which gives policy 5.
  production.Script(kPolicyPath,
                    {Status(502), Status(200, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":5,"supply_id":3,)"
                                              R"("download_url":"","md5":""}})")});
  const auto info = GetInstallerUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->policy_id, 5);
  const auto requests = production.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second stack sends no content type of its own choosing.
  const auto type = requests[1].headers.find("Content-Type");
  EXPECT_TRUE(type == requests[1].headers.end() || type->second.empty());
}

// `listed` means a result is returned, `error_code` is the expected `config.error_code`
// afterwards, and `check_lines` means the case writes one "response check fail" group of log
// lines.
struct ClientUpdateCase {
  const char* name;
  json reply;  // a string is sent as raw text
  bool listed;
  std::int32_t error_code;
  bool check_lines;
};

TEST_F(ServerApiTest, ClientUpdateReplies) {
  const json good_data{{"version", "2.0"}, {"exp_id", "e7"}, {"components", json::array({GoodComponent()})}};
  // Builds a reply from `good_data` with one key replaced. Passing a discarded json erases the key
  // instead, which gives the "absent" case.
  auto with = [&](const char* key, json value) {
    json data = good_data;
    if (value.is_discarded()) data.erase(key); else data[key] = std::move(value);
    return json{{"code", 0}, {"data", data}};
  };
  json big = GoodComponent();
  // A whole float such as 1.5E9 is accepted and read as 1500000000. 1e300 is beyond any integer
  // range, and a boolean type is refused.
  big["size"] = 1.5E9;
  json huge = GoodComponent();
  huge["size"] = 1e300;
  json flag = GoodComponent();
  flag["type"] = true;
  const ClientUpdateCase cases[] = {
      {"good", with("version", "2.0"), true, 0, false},
      {"empty list", with("components", json::array()), false, 6, true},
      {"exp_id absent", with("exp_id", json(json::value_t::discarded)), true, 0, false},
      {"exp_id null", with("exp_id", nullptr), false, 6, false},
      {"code a string", json{{"code", "0"}, {"data", good_data}}, false, 6, true},
      {"code 0.0", json{{"code", 0.0}, {"data", good_data}}, true, 0, false},
      {"code 1", json{{"code", 1}, {"data", good_data}}, false, 6, true},
      {"no code", json{{"data", good_data}}, false, 6, true},
      {"size as a float", with("components", json::array({big})), true, 0, false},
      {"size out of range", with("components", json::array({huge})), false, 6, false},
      {"type a boolean", with("components", json::array({flag})), false, 6, false},
      {"null reply", "null", false, 6, true},
      {"not json", "<html>", false, 6, false},
      {"array reply", "[1]", false, 6, false},
      {"data empty", json{{"code", 0}, {"data", json::object()}}, false, 6, false},
      {"components an object", with("components", json::object()), false, 6, false},
      {"hostile name", with("components", json::array({GoodComponent("..\\..\\Windows")})), false, 6, true},
      {"long name", with("components", json::array({GoodComponent(std::string(201, 'a'))})), false, 6, true},
      {"name of 200", with("components", json::array({GoodComponent(std::string(200, 'a'))})), true, 0, false},
  };
  for (const auto& c : cases) {
    // String cases are sent as raw text, so "<html>" and "null" reach the parser unchanged; all
    // other replies are dumped.
    production.Script(kClientUpdatePath, {Status(200, c.reply.is_string() ? c.reply.get<std::string>() : c.reply.dump())});
    // Reset before each case, so a 6 left from the previous case cannot pass this one.
    config.error_code = 0;
    const auto info = RequestClientUpdateInfo(config);
    EXPECT_EQ(info.has_value(), c.listed) << c.name;
    EXPECT_EQ(config.error_code, c.error_code) << c.name;
    if (!info) continue;
    if (std::string(c.name) == "exp_id absent") {
      EXPECT_FALSE(info->exp_id);
    }
    if (std::string(c.name) == "good") {
      EXPECT_EQ(info->version, "2.0");
      EXPECT_EQ(info->exp_id, "e7");
      ASSERT_EQ(info->components.size(), 1u);
      EXPECT_EQ(info->components[0].type, ComponentType::kVirtualizationEngine);
      EXPECT_EQ(info->components[0].md5, "0CC175B9C0F1B6A831C399E269772661");
    }
    if (std::string(c.name) == "size as a float") {
      EXPECT_EQ(info->components[0].size, 1500000000);
    }
  }
  const std::string log = LogText();
  int expected = 0;
  // Seven cases write the check lines: empty list, code a string, code 1, no code, null reply,
  // hostile name and long name.
  for (const auto& c : cases) expected += c.check_lines;
  EXPECT_EQ(Count(log, "response check fail, url:"), expected);
  // These positions are the first occurrences, so the first failure logs the url, then the header,
  // then the response.
  const size_t url = log.find("response check fail, url:");
  const size_t header = log.find("response check fail, http header:{");
  const size_t response = log.find("response check fail, http response:");
  EXPECT_TRUE(url < header && header < response);
}

TEST_F(ServerApiTest, FifteenFailuresThenTheSecondStackSucceeds) {
  const json good{{"code", 0}, {"data", {{"version", "1"}, {"components", json::array({GoodComponent()})}}}};
  // With the default try count, fifteen 503s use up the first stack, and the sixteenth request is
  // the second stack's.
  std::vector<Reply> replies(15, Status(503));
  replies.push_back(Status(200, good.dump()));
  production.Script(kClientUpdatePath, replies);
  config.error_code = 0;
  EXPECT_TRUE(RequestClientUpdateInfo(config));
  EXPECT_EQ(production.Requests().size(), 16u);
  EXPECT_EQ(config.error_code, 0);
  EXPECT_EQ(config.detail_code_0, 0);
  EXPECT_EQ(config.detail_code_1, 0);
  // Sixteen events for sixteen requests, one per request. A final success leaves the error and
  // detail codes at 0.
  EXPECT_EQ(MonitorEvents(), 16);
}

TEST_F(ServerApiTest, TotalFailureRecordsBothStacksAndWaitsAfterEveryTry) {
  // Three tries with a 100 ms wait after each give at least 300 ms, including the wait after the
  // last try.
  UseApiSettings({{"client_update_tries", 3}, {"client_update_retry_delay_ms", 100}});
  production.Script(kClientUpdatePath, {Status(503)});
  config.error_code = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RequestClientUpdateInfo(config));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Total failure gives error 1. The detail codes hold each stack's HTTP status, with slot 1 left
  // at 0, and there are four events: three first-stack tries and one second-stack try.
  EXPECT_EQ(config.error_code, 1);
  EXPECT_EQ(config.detail_code_0, 503);
  EXPECT_EQ(config.detail_code_1, 0);
  EXPECT_EQ(config.detail_code_2, 503);
  EXPECT_EQ(MonitorEvents(), 4);
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, "curl post error, httpcode 503, errorcode 0"));
  EXPECT_TRUE(Contains(log, "winhttp post error, httpcode 503, errorcode 0"));
  EXPECT_TRUE(Contains(log, "response check fail, http response:"));
}

TEST_F(ServerApiTest, FifteenTriesWithTheDefaultCountGiveSixteenMonitorEvents) {
  // The default count gives 15 first-stack tries plus one fallback, which makes 16 events.
  production.Script(kClientUpdatePath, {Status(500)});
  EXPECT_FALSE(RequestClientUpdateInfo(config));
  EXPECT_EQ(MonitorEvents(), 16);
  EXPECT_EQ(config.error_code, 1);
}

TEST_F(ServerApiTest, AppInfoReplies) {
  const struct {
    const char* reply;
    std::optional<std::string> data;
  } cases[] = {
      {R"({"code":0,"data":{}})", "{}"},
      {R"({"code":0,"data":{"apps":{"b":1,"a":"\u00e9"}}})", R"({"apps":{"a":"é","b":1}})"},
      {R"({"data":{}})", {}},
      {R"({"code":1,"data":{}})", {}},
      {R"({"code":"0","data":{}})", {}},
      {R"([0])", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) {
    production.Script(kAppDetailPath, {Status(200, c.reply)});
    EXPECT_EQ(RequestAppInfo("com.sample.game"), c.data) << c.reply;
  }
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, "app_info:{}"));
  EXPECT_TRUE(Contains(log, R"(response check fail, http response:{"code":1,"data":{}})"));
  EXPECT_TRUE(Contains(log, R"(response check fail, http response:{"data":{}})"));
}

TEST_F(ServerApiTest, AppInfoGivesUpOnASlowReplyAfterTwoSecondsThenFallsBack) {
  Reply slow = Status(200, R"({"code":0,"data":{"late":true}})");
  // The first stack gives up after 2 s and logs curl error 28. The second stack waits out the
  // whole 2.6 s, so the call takes at least 2 + 2.6 = 4.6 s, just over the 4.5 s checked.
  slow.delay_ms = 2600;
  production.Script(kAppDetailPath, {slow});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RequestAppInfo("com.sample.game"), R"({"late":true})");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));  // 2 s cut-off, then the full slow reply
  EXPECT_EQ(production.Requests().size(), 2u);
  EXPECT_TRUE(Contains(LogText(), "curl post error, httpcode 0, errorcode 28"));
}

TEST_F(ServerApiTest, DebugModeSwitchesToTheTestHostAndPath) {
  app::MultiInst::Instance().Init(L"Kestrun");
  // Connects `config.app_info_source` to the servers. Production is scripted with two replies for
  // the two calls made before debug mode applies.
  InstallServerApiSources(config);
  production.Script(kAppDetailPath, {Status(200, R"({"code":0,"data":{"host":"production"}})"),
                                     Status(200, R"({"code":0,"data":{"host":"production"}})")});
  // The test host serves the detail under /pc_lmr/ instead of /pc_lmr_client/, so a reply here
  // proves the path switched along with the host.
  test_host.Script("/pc_lmr/daruv_get_app_detail", {Status(200, R"({"code":0,"data":{"host":"test"}})")});
  EXPECT_EQ(config.app_info_source->RequestAppInfo("p"), R"({"host":"production"})");
  // This process has root's rights: the user's hive does not switch its host, the machine's does.
  const std::wstring& root = app::MultiInst::Instance().registry_root();
  // A flag set only in the current user's hive leaves the host unchanged. The same flag in the
  // machine's hive switches to `test_host`.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"api_debug_mode", 1));
  EXPECT_EQ(config.app_info_source->RequestAppInfo("p"), R"({"host":"production"})");
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"api_debug_mode", 1));
  EXPECT_EQ(config.app_info_source->RequestAppInfo("p"), R"({"host":"test"})");
  EXPECT_EQ(production.Requests().size(), 2u);
  EXPECT_EQ(test_host.Requests().size(), 1u);
  SetApiDebugModeSource(nullptr);
}

TEST_F(ServerApiTest, RecallReplies) {
  const json good_content = json::array({{{"kw_number", 123456789}, {"kw_group_link", "https://chat.example/join?g=1"}}});
  const KWGroupCfg defaults;
  // `fields` holding json null means a result carrying null (no queue, empty items), while
  // `nullopt` means no result at all. A null `number` or `link` means the `KWGroupCfg` default is
  // expected.
  const struct {
    const char* name;
    Reply reply;
    std::optional<json> fields;  // what FetchLmrRecall gives
    const char* number;          // nullptr: the default
    const char* link;
  } cases[] = {
      {"good", Status(200, RecallReplyWithContent(good_content).dump()), json{{"content", good_content.dump()}},
       "123456789", "https://chat.example/join?g=1"},
      {"no queue", Status(200, "{}"), json(nullptr), nullptr, nullptr},
      {"empty items", Status(200, R"({"queue":[{"items":[]}]})"), json(nullptr), nullptr, nullptr},
      {"queue an object", Status(200, R"({"queue":{"items":[]}})"), std::nullopt, nullptr, nullptr},
      {"items a string", Status(200, R"({"queue":[{"items":"x"}]})"), std::nullopt, nullptr, nullptr},
      {"not json", Status(200, "<html>"), std::nullopt, nullptr, nullptr},
      {"502", Status(502, "bad gateway"), std::nullopt, nullptr, nullptr},
      {"content an object", Status(200, RecallReplyWithContent(good_content[0]).dump()),
       json{{"content", good_content[0].dump()}}, nullptr, nullptr},
      {"float number, link not a web address",
       Status(200, RecallReplyWithContent(json::array({{{"kw_number", 5e8}, {"kw_group_link", "file:///C:/x.exe"}}})).dump()),
       std::nullopt, "500000000", nullptr},
      {"number a string",
       Status(200, RecallReplyWithContent(json::array({{{"kw_number", "1"}, {"kw_group_link", "https://a.example/"}}})).dump()),
       std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    production.Script(kRecallPath, {c.reply});
    const auto fields = FetchLmrRecall("RecallBbsFeedbackCfg", "lmrpcclient", json::object());
    if (c.fields) {
      EXPECT_EQ(fields, c.fields) << c.name;
    } else if (std::string(c.name).find("number") == std::string::npos) {
      EXPECT_FALSE(fields) << c.name;
    }
    const KWGroupCfg cfg = FetchKWGroupCfg("");
    // Each field falls back on its own. With 5e8 the number is taken as "500000000" while the file
    // link falls back to the default link, and a string number loses both.
    EXPECT_EQ(cfg.kw_number, c.number ? c.number : defaults.kw_number) << c.name;
    EXPECT_EQ(cfg.kw_group_link, c.link ? c.link : defaults.kw_group_link) << c.name;
  }
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, "curl request fail, error_code: 0, http_code: 502"));
  EXPECT_TRUE(Contains(log, "json parse fail, message: "));
  EXPECT_TRUE(Contains(log, "FetchKWGroupCfg json parse error, "));
}

TEST_F(ServerApiTest, FeedbackGroupDefaultsComeFromTheSettings) {
  UseApiSettings({{"kw_number", "111"}, {"kw_group_link", "https://group.example/111"}});
  // The defaults are read from the settings when a `KWGroupCfg` is built. The comma expression
  // clears the settings before `built_in` is constructed.
  const KWGroupCfg cfg;
  EXPECT_EQ(cfg.kw_number, "111");
  EXPECT_EQ(cfg.kw_group_link, "https://group.example/111");
  const KWGroupCfg built_in = (UseApiSettings({}), KWGroupCfg());
  EXPECT_EQ(built_in.kw_number.size(), 9u);
  // The built-in link ends with a group_code equal to the built-in 9-character number.
  EXPECT_TRUE(built_in.kw_group_link.ends_with("&noverify=0&group_code=" + built_in.kw_number));
}

TEST_F(ServerApiTest, InstallerResourcePathsStayInsideTheirFolder) {
  const std::wstring root = app::GetTrustedTempSubfolder(app::TempFolderId::kRoot) + L"installer_res";
  const struct {
    const char* first;
    const char* second;
    std::wstring expected;
  } cases[] = {
      {"com.sample.game", "img/app_logo.png", root + L"\\com.sample.game\\img\\app_logo.png"},
      {"", "logo.png", root + L"\\logo.png"},
      {"..", "logo.png", L""},
      {"a\\b", "logo.png", L""},
      {"app", "../../x.exe", L""},
      {"app", "img\\..\\x", L""},
      {"app", "C:\\x", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInstallerResPath(c.first, c.second), c.expected) << c.first << " " << c.second;
}

class LatestInstallerTest : public ServerApiTest {
 protected:
  // Writes the bytes the production server serves at /KestrunInstaller.exe.
  void PlantServedFile(const std::string& bytes) {
    ASSERT_TRUE(platform::WriteFileBytes(platform::WindowsPathOf(files / "KestrunInstaller.exe"), bytes));
  }
  std::string Url() const { return production.Url("/KestrunInstaller.exe"); }
  // Where `GetLatestInstaller` stores a download: install_update\<digest as
  // given>\KestrunInstaller.exe under the temp root.
  static std::wstring TargetFor(const std::string& md5) {
    return app::GetTrustedTempSubfolder(app::TempFolderId::kRoot) + L"install_update\\" + base::Utf8ToWide(md5) +
           L"\\KestrunInstaller.exe";
  }
  // Places a copy at the target beforehand, to test reuse or deletion of an existing file.
  static void PlantTarget(const std::string& md5, const std::string& bytes) {
    ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(TargetFor(md5))));
    ASSERT_TRUE(platform::WriteFileBytes(TargetFor(md5), bytes));
  }
};

TEST_F(LatestInstallerTest, DownloadsChecksAndReuses) {
  PlantServedFile("installer v2");
  const std::string md5 = base::Md5HexOfString("installer v2");  // upper case
  const auto path = GetLatestInstaller(Url(), md5);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, TargetFor(md5));  // the folder keeps the digest's case
  EXPECT_EQ(platform::ReadFileBytes(*path), "installer v2");
  production.ClearRequests();
  // A copy whose digest matches is reused without a request, whatever the letter case.
  std::string lower = md5;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  PlantTarget(lower, "installer v2");
  EXPECT_EQ(GetLatestInstaller(Url(), lower), TargetFor(lower));
  EXPECT_EQ(GetLatestInstaller(Url(), md5), TargetFor(md5));
  EXPECT_TRUE(production.Requests().empty());
}

TEST_F(LatestInstallerTest, AWrongFileIsDeletedAndABadDigestRefused) {
  // The served file does not match the digest. The stale copy at the target is deleted, one
  // download is made, and the mismatching download is refused and not left behind.
  PlantServedFile("tampered");
  const std::string md5 = base::Md5HexOfString("installer v2");
  PlantTarget(md5, "stale copy");
  EXPECT_FALSE(GetLatestInstaller(Url(), md5));
  EXPECT_FALSE(platform::PathExists(TargetFor(md5)));
  EXPECT_EQ(production.Requests().size(), 1u);
  production.ClearRequests();
  // A path character, an empty string, 31 characters, or a non-hex "G" is refused before any
  // request.
  for (const char* bad : {"..\\x", "", "0CC175B9C0F1B6A831C399E26977266", "0CC175B9C0F1B6A831C399E26977266G"}) {
    EXPECT_FALSE(GetLatestInstaller(Url(), bad)) << bad;
  }
  EXPECT_TRUE(production.Requests().empty());
  // A missing file on the server fails with the 404 logged.
  EXPECT_FALSE(GetLatestInstaller(production.Url("/absent.exe"), md5));
  EXPECT_TRUE(Contains(LogText(), "http download fail, error_code: 0, http_code: 404"));
}

}  // namespace
}  // namespace net
