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

// A number setting takes only a whole number inside its type; anything else keeps the default
// rather than being cut into the field.
TEST(SettingsTest, NumbersOutsideTheFieldKeepTheDefault) {
  const struct {
    nlohmann::json value;
    int port;
  } cases[] = {{9000, 9000}, {3e3, 3000}, {-1, -1},      {1e30, 8081},      {2.5, 8081},
               {2147483648.0, 8081}, {"9000", 8081}, {true, 8081}};
  for (const auto& c : cases) {
    testsupport::UseSettings({{"sample", {{"port", c.value}}}});
    EXPECT_EQ(LoadSettings<SampleSettings>("sample").port, c.port) << c.value.dump();
  }
}

}  // namespace
}  // namespace platform
