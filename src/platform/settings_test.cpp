#include "platform/settings.h"

#include <gtest/gtest.h>

#include "sandbox_env.h"

namespace platform {
namespace {

struct SampleSettings {
  std::string host = "builtin.example";
  int port = 8081;
};
void OverlaySettings(const nlohmann::json& j, SampleSettings& s) {
  Overlay(j, "host", s.host);
  Overlay(j, "port", s.port);
}

TEST(SettingsTest, FileSectionLiesOverBuiltInDefaults) {
  auto s = LoadSettings<SampleSettings>("sample");
  EXPECT_EQ(s.host, "builtin.example");
  testsupport::UseSettings({{"sample", {{"port", 9000}, {"host", 5}}}});
  s = LoadSettings<SampleSettings>("sample");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.host, "builtin.example");  // wrong type keeps the default
}

}  // namespace
}  // namespace platform
