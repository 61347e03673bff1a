// The clients against the devserver's own server-API endpoints, as the demo and the end-to-end
// runs use them.
#include "tools/devserver/api_endpoints.h"

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/md5.h"
#include "net/api/app_detail.h"
#include "net/api/app_info.h"
#include "net/api/client_update.h"
#include "net/api/installer_update.h"
#include "net/api/recall.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/net/server_api_setup.h"

namespace net {
namespace {

using testing::ServerApiTest;

// Each test starts with two archives in the components folder, whose bytes set the size and MD5
// the listing must report, and with an empty installer folder.
class ApiEndpointsTest : public ServerApiTest {
 protected:
  void SetUp() override {
    ServerApiTest::SetUp();
    std::filesystem::create_directories(files / "components");
    std::filesystem::create_directories(files / "installer");
    Plant("components/store.7z", "store archive");
    Plant("components/engine.7z", "engine archive bytes");
  }
  void Plant(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(platform::WriteFileBytes(platform::WindowsPathOf(files / relative), bytes));
  }
};

TEST_F(ApiEndpointsTest, ComponentListScripts) {
  const struct {
    const char* mode;
    bool listed;
    std::int32_t error_code;
  } cases[] = {
      {"ok", true, 0},         {"code_1", false, 6},     {"code_string", false, 6},
      {"null_exp_id", false, 6}, {"empty_list", false, 6}, {"hostile_name", false, 6},
  };
  for (const auto& c : cases) {
    // Each mode gets its own TLS server on its own port, and the settings point the production
    // host at it; a zero retry delay keeps the failing modes from waiting between attempts.
    devserver::DevServer server{devserver::Options{.root = files, .tls = true}};
    devserver::MountApiEndpoints(server, files, devserver::ParseApiScript({{"client_update", c.mode}}));
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                                       {"production_host", "127.0.0.1:" + std::to_string(server.port())}}},
                              {"server_api", {{"client_update_retry_delay_ms", 0}}}});
    // config is shared by the cases, so its error code is cleared before each request.
    config.error_code = 0;
    const auto info = RequestClientUpdateInfo(config);
    EXPECT_EQ(info.has_value(), c.listed) << c.mode;
    // Each malformed answer is rejected with error 6.
    EXPECT_EQ(config.error_code, c.error_code) << c.mode;
    if (!info) continue;
    ASSERT_EQ(info->components.size(), 2u);
    // engine comes first, with size 20 (the length of its planted bytes) and the MD5 and URL of
    // that file.
    const auto& engine = info->components[0];
    EXPECT_EQ(engine.name, "engine");
    EXPECT_EQ(engine.size, 20);
    EXPECT_EQ(engine.md5, base::Md5HexOfString("engine archive bytes"));
    EXPECT_EQ(engine.url, server.Url("/components/engine.7z"));
    EXPECT_EQ(info->exp_id, "exp_1");
  }
}

TEST_F(ApiEndpointsTest, FailuresForTheFirstCallsAreRetried) {
  // The first three requests fail and the fourth succeeds; each attempt makes one monitor event.
  devserver::MountApiEndpoints(production, files, devserver::ParseApiScript({{"fail_first", 3}}));
  EXPECT_TRUE(RequestClientUpdateInfo(config));
  EXPECT_EQ(production.Requests().size(), 4u);
  EXPECT_EQ(MonitorEvents(), 4);
}

TEST_F(ApiEndpointsTest, PolicyNamesTheInstallerAndItsDigest) {
  Plant("installer/KestrunInstaller.exe", "the newer installer");
  devserver::MountApiEndpoints(production, files, devserver::ParseApiScript({{"need_update", true}}));
  const auto policy = GetInstallerUpdateInfo();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->need_update, 1);
  // Downloads the installer from the policy's URL, checks it against the digest and answers the
  // local path.
  const auto path = GetLatestInstaller(policy->download_url, policy->md5);
  ASSERT_TRUE(path);
  EXPECT_EQ(platform::ReadFileBytes(*path), "the newer installer");
}

TEST_F(ApiEndpointsTest, DetailInfoAndFeedbackGroup) {
  app::MultiInst::Instance().Init(L"Kestrun");
  // With no script each endpoint gives its default answer, including no installer update.
  devserver::MountApiEndpoints(production, files, {});
  const auto detail = GetAppDetail("com.sample.game");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->pkg_name, "com.sample.game");
  EXPECT_EQ(detail->developer, "Corvane Samples");
  const auto info = RequestAppInfo("com.sample.game");
  ASSERT_TRUE(info);
  // The app info asks for 1 GiB of disk.
  EXPECT_EQ(app::GetAppDiskSpaceRequired(*info), 1073741824u);
  const KWGroupCfg group = FetchKWGroupCfg("");
  EXPECT_EQ(group.kw_number, "602718354");
  EXPECT_TRUE(group.kw_group_link.starts_with("http://"));
  const auto policy = GetInstallerUpdateInfo();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->need_update, 0);
}

}  // namespace
}  // namespace net
