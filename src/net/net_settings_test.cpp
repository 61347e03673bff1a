/*
 * Checks that the API hosts come from the settings and that the debug switch picks between them on
 * every call. Also checks that a wrongly typed value keeps its default while the other keys still
 * apply.
 */
#include "net/net_settings.h"

#include <gtest/gtest.h>

#include "sandbox_env.h"

namespace net {
namespace {

TEST(NetSettings, HostsComeFromSettingsAndTheSwitchPicksOne) {
  EXPECT_EQ(ApiBaseUrl(), "https://" + NetSettings{}.production_host);
  testsupport::UseSettings({{"net", {{"production_host", "127.0.0.1:8443"}, {"test_host", "127.0.0.1:9443"}}}});
  EXPECT_EQ(ApiBaseUrl(), "https://127.0.0.1:8443");
  bool debug = true;
  SetApiDebugModeSource([&] { return debug; });
  EXPECT_EQ(ApiBaseUrl(), "https://127.0.0.1:9443");
  debug = false;  // read again for every request
  EXPECT_EQ(ApiBaseUrl(), "https://127.0.0.1:8443");
  // Clearing the source leaves the switch off for later tests.
  SetApiDebugModeSource(nullptr);
}

TEST(NetSettings, WrongTypesKeepTheDefaults) {
  // ca_bundle given a number keeps its empty default, yet proxy in the same section is still
  // applied.
  testsupport::UseSettings({{"net", {{"ca_bundle", 5}, {"proxy", "127.0.0.1:3128"}}}});
  const NetSettings s = LoadNetSettings();
  EXPECT_EQ(s.ca_bundle, "");
  EXPECT_EQ(s.proxy, "127.0.0.1:3128");
  EXPECT_EQ(s.test_host, NetSettings{}.test_host);
}

}  // namespace
}  // namespace net
