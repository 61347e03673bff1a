// Every server API against a back end that misbehaves: silent, trickling, with a huge reply, with a
// redirected POST, with values out of range. Each call ends within its bounds with its usual
// result, memory stays near the reply cap, and logs and events carry no more than a cut body.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/multi_inst.h"
#include "base/text.h"
#include "net/api/app_detail.h"
#include "net/api/app_info.h"
#include "net/api/client_update.h"
#include "net/api/installer_update.h"
#include "net/api/recall.h"
#include "resident_memory.h"
#include "tests/support/net/server_api_setup.h"

namespace net {
namespace {

using testing::ServerApiTest;
using devserver::Reply;
using devserver::Status;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kReplyCap = std::int64_t{1} << 20;
// Two tries of the component list (each at most the 3 s deadline), the fallback's 3 s, and slack.
constexpr auto kBound = std::chrono::seconds(12);

struct Api {
  const char* name;
  const char* path;
  json good_reply;
  // 0 for a usable answer; otherwise the call's failure code (the component list's error code, -1
  // for an absent result).
  std::function<int(app::GlobalConfig&, const std::string& pkg)> call;
};

const std::vector<Api>& Apis() {
  static const std::vector<Api> apis{
      {"component list", "/v3/daruv_client_update",
       {{"code", 0},
        {"data",
         {{"version", "1"},
          {"components",
           json::array({{{"size", 10}, {"type", 2}, {"name", "engine"}, {"url", "https://127.0.0.1/x.7z"},
                         {"md5", "0CC175B9C0F1B6A831C399E269772661"}, {"version", "1.0.0.1"}}})}}}},
       [](app::GlobalConfig& config, const std::string&) -> int {
         config.error_code = 0;
         return RequestClientUpdateInfo(config) ? 0 : config.error_code.load();
       }},
      {"downloader policy", "/pc_lmr/daruv_get_downloader_policy",
       {{"msg", "SUCCESS"},
        {"data", {{"need_update", 0}, {"policy_id", 1}, {"supply_id", 1}, {"download_url", ""}, {"md5", ""}}}},
       [](app::GlobalConfig&, const std::string&) -> int { return GetInstallerUpdateInfo() ? 0 : -1; }},
      {"application info", "/pc_lmr_client/daruv_get_app_detail", json(),
       [](app::GlobalConfig&, const std::string& pkg) -> int { return RequestAppInfo(pkg) ? 0 : -1; }},
      {"recall", "/pclmropen/daruv_recall",
       {{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", "[]"}}}}})}}})}},
       [](app::GlobalConfig&, const std::string&) -> int {
         return FetchLmrRecall("RecallBbsFeedbackCfg", "lmrpcclient", json::object()) ? 0 : -1;
       }},
      {"application detail", "/pc_lmr_client/daruv_get_app_detail", json(),
       [](app::GlobalConfig&, const std::string& pkg) -> int { return GetAppDetail(pkg) ? 0 : -1; }},
  };
  return apis;
}

// The detail endpoint serves both the info and the detail call; its reply names the package.
json DetailReply(const std::string& pkg) {
  return {{"code", 0},
          {"data",
           {{"apps",
             {{pkg,
               {{"pkg_name", pkg}, {"app_name", "Game"}, {"icon", "https://127.0.0.1/i.png"},
                {"downloader_icon", "https://127.0.0.1/d.png"}, {"game_type", 1}}}}}}}};
}

class HostileServerTest : public ServerApiTest {
 protected:
  void SetUp() override {
    ServerApiTest::SetUp();
    app::MultiInst::Instance().Init(L"Kestrun");
    UseApiSettings({{"client_update_tries", 2}},
                   {{"stall_seconds", 1}, {"request_deadline_seconds", 3}, {"max_reply_bytes", kReplyCap}});
  }

  struct Outcome {
    int code;
    Clock::duration took;
    long added_kib;
  };

  // Scripts `fault` on the API's path (and a good reply on the redirect target) and calls it once.
  Outcome Call(const Api& api, const Reply& fault, const std::string& pkg) {
    production.ClearRequests();
    production.Script(api.path, {fault});
    const json good = api.good_reply.is_null() ? DetailReply(pkg) : api.good_reply;
    production.Script(std::string("/redirected") + api.path, {Status(200, good.dump())});
    Outcome out{};
    const auto start = Clock::now();
    out.added_kib = testsupport::PeakAddedKiB([&] { out.code = api.call(config, pkg); });
    out.took = Clock::now() - start;
    return out;
  }

  // Every API against one fault: the call fails as it fails for an unreachable server, in bounds.
  void ExpectEveryApiFailsInBounds(const Reply& fault) {
    int n = 0;
    for (const Api& api : Apis()) {
      SCOPED_TRACE(api.name);
      const Outcome out = Call(api, fault, "com.fault.app" + std::to_string(n++));
      EXPECT_EQ(out.code, std::string(api.name) == "component list" ? 1 : -1);
      EXPECT_LT(out.took, kBound);
      // A few times the reply cap; the huge reply is larger.
      if (testsupport::kResidentSizeIsOurs) {
        EXPECT_LT(out.added_kib, 64 * 1024);
      }
    }
  }

  // No log line and no event parameter carries more than the first 2 KiB of a body.
  void ExpectBodiesCut() {
    for (const auto& event : reporter->Events()) {
      for (const auto& [key, value] : event.params) {
        EXPECT_LE(value.size(), base::kLoggedBodyBytes + 64) << event.name << " " << key;
      }
    }
    const std::string log = LogText();
    EXPECT_LT(log.size(), 64u * 1024) << "the whole log";
  }
};

Reply Filler(int status, std::uint64_t bytes) {
  Reply r = Status(status);
  r.filler_bytes = bytes;
  return r;
}

TEST_F(HostileServerTest, ASilentServerFailsEveryCallWithinItsBounds) {
  ExpectEveryApiFailsInBounds(devserver::Silent());
}

TEST_F(HostileServerTest, AServerSendingAByteNowAndThenFailsEveryCallAtItsDeadline) {
  Reply trickle = Status(200, std::string(4096, ' ') + "{}");
  trickle.trickle_ms = 300;  // never long enough to stall
  ExpectEveryApiFailsInBounds(trickle);
}

TEST_F(HostileServerTest, AHugeReplyEndsAtTheCapAndIsLoggedCut) {
  ExpectEveryApiFailsInBounds(Filler(200, std::uint64_t{256} << 20));
  ExpectBodiesCut();
}

TEST_F(HostileServerTest, AHugeFailureReplyIsCutInItsEventsAndLog) {
  // A failure reply within the cap still goes whole to nobody: its events and log lines are cut.
  ExpectEveryApiFailsInBounds(Status(500, std::string(kReplyCap / 2, 'e')));
  bool carried = false;
  for (const auto& event : reporter->Events()) {
    const auto it = event.params.find("cgi_request_response_body");
    if (it == event.params.end()) continue;
    carried = true;
    EXPECT_EQ(it->second, base::CutForLog(std::string(kReplyCap / 2, 'e')));
  }
  EXPECT_TRUE(carried);
  ExpectBodiesCut();
}

TEST_F(HostileServerTest, RedirectedPostsFollowTheUsualRuleOnBothStacks) {
  for (const int code : {301, 302, 303, 307, 308}) {
    const bool resent = code >= 307;
    for (const bool first_stack_fails : {false, true}) {
      int n = 0;
      for (const Api& api : Apis()) {
        SCOPED_TRACE(std::string(api.name) + " " + std::to_string(code) + (first_stack_fails ? " fallback" : ""));
        // To reach the second stack, the first call of the path fails.
        const std::string pkg = "com.redirect.app" + std::to_string(code) + std::to_string(first_stack_fails) +
                                std::to_string(n++);
        const std::string target = std::string("/redirected") + api.path;
        const json good = api.good_reply.is_null() ? DetailReply(pkg) : api.good_reply;
        production.ClearRequests();
        if (first_stack_fails) {
          UseApiSettings({{"client_update_tries", 1}}, {{"stall_seconds", 1}, {"request_deadline_seconds", 3}});
          production.Script(api.path, {Status(500), devserver::Redirect(code, target)});
        } else {
          production.Script(api.path, {devserver::Redirect(code, target)});
        }
        production.Script(target, {Status(200, good.dump())});
        const auto start = Clock::now();
        const int result = api.call(config, pkg);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        // The recall and detail calls have no second stack.
        const bool has_fallback = std::string(api.name) != "recall" && std::string(api.name) != "application detail";
        if (first_stack_fails && !has_fallback) continue;
        EXPECT_EQ(result, 0);
        std::optional<devserver::LoggedRequest> followed;
        std::string posted;
        for (const auto& request : production.Requests()) {
          if (request.path == target) followed = request;
          if (request.path == api.path) posted = request.body;
        }
        ASSERT_TRUE(followed);
        EXPECT_EQ(followed->method, resent ? "POST" : "GET");
        EXPECT_EQ(followed->body, resent ? posted : "");
        EXPECT_EQ(followed->headers.count("Content-Length") != 0, resent);
      }
    }
    UseApiSettings({{"client_update_tries", 2}}, {{"stall_seconds", 1}, {"request_deadline_seconds", 3}});
  }
}

TEST_F(HostileServerTest, ComponentSizesAndTypesOutOfRangeAreAReadingError) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"size", -5}, {"size", INT64_MIN}, {"type", -7}, {"type", 7}, {"type", 1e12}}) {
    json reply = Apis().front().good_reply;
    reply["data"]["components"][0][key] = value;
    production.Script(Apis().front().path, {Status(200, reply.dump())});
    config.error_code = 0;
    EXPECT_FALSE(RequestClientUpdateInfo(config)) << key << " " << value;
    EXPECT_EQ(config.error_code, 6) << key << " " << value;
  }
  // The same component with its values in range is taken.
  production.Script(Apis().front().path, {Status(200, Apis().front().good_reply.dump())});
  EXPECT_TRUE(RequestClientUpdateInfo(config));
}

TEST_F(HostileServerTest, ImageAndLinkAddressesMustBeWebAddresses) {
  const char* bad[] = {"file:///etc/passwd", "javascript:alert(1)", "http://a b/x.png", "https:///x.png",
                       "http://exa_mple.com/x", "http://host/\tx", ""};
  int n = 0;
  for (const char* address : bad) {
    for (const char* key : {"icon", "downloader_icon"}) {
      const std::string pkg = "com.icon.app" + std::to_string(n++);
      json reply = DetailReply(pkg);
      reply["data"]["apps"][pkg][key] = address;
      production.Script("/pc_lmr_client/daruv_get_app_detail", {Status(200, reply.dump())});
      EXPECT_FALSE(GetAppDetail(pkg)) << key << " " << address;
    }
    const json content = json::array({{{"kw_number", 1}, {"kw_group_link", address}}});
    production.Script("/pclmropen/daruv_recall",
                      {Status(200, json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content",
                                                                                                      content.dump()}}}}})}}})}}
                                       .dump())});
    EXPECT_EQ(FetchKWGroupCfg("").kw_group_link, KWGroupCfg().kw_group_link) << address;
  }
  // Web addresses are taken as they are.
  const std::string pkg = "com.icon.good";
  json reply = DetailReply(pkg);
  reply["data"]["apps"][pkg]["icon"] = "http://[::1]:8080/i.png?size=2";
  reply["data"]["apps"][pkg]["downloader_icon"] = "https://img.example-cdn.com/d.png";
  production.Script("/pc_lmr_client/daruv_get_app_detail", {Status(200, reply.dump())});
  const auto detail = GetAppDetail(pkg);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->icon, "http://[::1]:8080/i.png?size=2");
}

}  // namespace
}  // namespace net
