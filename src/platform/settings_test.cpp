#include "platform/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// A second record of the same section, as two modules may read one.
struct SampleLimits {
  std::int64_t max_bytes = 1024;
  std::optional<bool> strict;
  std::vector<std::string> names;
};
void OverlaySettings(const nlohmann::json& j, SampleLimits& s) {
  Overlay(j, "max_bytes", s.max_bytes, {.min = 1, .max = 1 << 20});
  Overlay(j, "strict", s.strict);
  Overlay(j, "names", s.names);
}

[[maybe_unused]] const bool kSampleChecked = RegisterSettingsSection<SampleSettings>("sample");
[[maybe_unused]] const bool kSampleLimitsChecked = RegisterSettingsSection<SampleLimits>("sample");

void WriteSettingsText(const std::string& text) {
  const auto path = testsupport::SandboxRoot() / "settings-text.json";
  std::ofstream(path, std::ios::trunc) << text;
  setenv("KESTRUN_SETTINGS", path.c_str(), 1);
  ReloadSettingsForTesting();
}

std::vector<std::string> ProblemTexts(const SettingsReport& report) {
  std::vector<std::string> texts;
  for (const auto& p : report.problems) texts.push_back(p.key + ": " + p.expected);
  return texts;
}

TEST(SettingsTest, FileSectionLiesOverBuiltInDefaults) {
  auto s = LoadSettings<SampleSettings>("sample");
  EXPECT_EQ(s.host, "builtin.example");
  testsupport::UseSettings({{"sample", {{"port", 9000}, {"host", 5}}}});
  s = LoadSettings<SampleSettings>("sample");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.host, "builtin.example");  // wrong type keeps the default
}

// A number setting takes only a whole number inside its type, never negative; anything else keeps
// the default rather than being cut into the field.
TEST(SettingsTest, NumbersOutsideTheFieldKeepTheDefault) {
  const struct {
    nlohmann::json value;
    int port;
  } cases[] = {{9000, 9000}, {3e3, 3000}, {-1, 8081},    {1e30, 8081},      {2.5, 8081},
               {2147483648.0, 8081}, {"9000", 8081}, {true, 8081}};
  for (const auto& c : cases) {
    testsupport::UseSettings({{"sample", {{"port", c.value}}}});
    EXPECT_EQ(LoadSettings<SampleSettings>("sample").port, c.port) << c.value.dump();
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The check reads every section through the records that registered for it: each value a record
// refuses is named with what it takes, a key no record of a known section reads is refused with the
// section's keys, and a section no record reads is unknown.
TEST(SettingsCheckTest, NamesEveryValueTheRecordsRefuseAndEveryUnknownKey) {
  testsupport::UseSettings({{"sample",
                             {{"host", 5},
                              {"port", -1},
                              {"max_bytes", 0},
                              {"strict", "yes"},
                              {"names", {"a", 1}},
                              {"hots", "typo"}}},
                            {"nobody", {{"x", 1}}}});
  const SettingsReport report = CheckSettings();
  EXPECT_THAT(ProblemTexts(report),
              ::testing::UnorderedElementsAre("sample.host: a string",
                                              "sample.port: a whole number from 0 to 2147483647",
                                              "sample.max_bytes: a whole number from 1 to 1048576",
                                              "sample.strict: true or false", "sample.names: an array of strings",
                                              "sample.hots: one of the section's keys (host, max_bytes, names, port, strict)"));
  EXPECT_THAT(report.unknown_keys, ::testing::UnorderedElementsAre("nobody"));
  EXPECT_EQ(report.file, std::getenv("KESTRUN_SETTINGS"));
  // Loading keeps the built-in values where the file's cannot be taken.
  const auto limits = LoadSettings<SampleLimits>("sample");
  EXPECT_EQ(limits.max_bytes, 1024);
  EXPECT_FALSE(limits.strict);
}

TEST(SettingsCheckTest, AGoodFileHasNothingToReport) {
  testsupport::UseSettings({{"sample", {{"host", "h"}, {"port", 0}, {"max_bytes", 1 << 20}, {"strict", false}}},
                            {"platform", {{"proc_root", "/proc"}}}});
  const SettingsReport report = CheckSettings();
  EXPECT_TRUE(report.problems.empty()) << ProblemTexts(report)[0];
  EXPECT_TRUE(report.unknown_keys.empty());
  EXPECT_EQ(LoadSettings<SampleLimits>("sample").strict, std::optional<bool>(false));
}

TEST(SettingsCheckTest, AFileThatCannotBeTakenIsOneProblem) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {{R"({"sample": {"host": "h")", "a JSON object ([json.exception.parse_error.101]"},
               {"[1, 2]", "a JSON object, got array"},
               {"", "a JSON object ([json.exception.parse_error.101]"},
               {R"({"sample": "h"})", "an object, got string"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettingsText(c.text);
    const SettingsReport report = CheckSettings();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_TRUE(report.problems[0].expected.starts_with(c.expected)) << report.problems[0].expected;
    EXPECT_EQ(report.problems[0].key, std::string(c.text).starts_with(R"({"sample")") &&
                                              c.expected.starts_with("an object") ? "sample" : "");
  }
  setenv("KESTRUN_SETTINGS", (testsupport::SandboxRoot() / "no-such-file.json").c_str(), 1);
  ASSERT_EQ(CheckSettings().problems.size(), 1u);
  EXPECT_EQ(CheckSettings().problems[0].expected, "a readable file");
  unsetenv("KESTRUN_SETTINGS");
  EXPECT_TRUE(CheckSettings().problems.empty());
  ReloadSettingsForTesting();
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A process with root's rights takes the settings file, and every file or folder it names, only when
// no other account can change it or a folder on its way; a process without them takes its own.
TEST(SettingsCheckTest, RootTakesOnlyAFileAndPathsNoOtherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  const auto open = testsupport::SandboxRoot() / "open-to-all";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);  // 0777, not sticky
  const auto own = testsupport::SandboxRoot() / "roots.json";
  const auto opener = testsupport::SandboxRoot() / "opener";
  std::ofstream(opener) << "#!/bin/sh\n";
  std::ofstream(open / "opener") << "#!/bin/sh\n";
  const struct {
    std::filesystem::path file;
    nlohmann::json settings;
    std::string problem;  // "" for none
  } cases[] = {
      {own, {{"platform", {{"url_opener", opener.string()}, {"proc_root", "/proc"}}}}, ""},
      {open / "settings.json", {{"sample", {{"host", "h"}}}},
       ": a file only root can change (it or a folder on its way can be changed by another account)"},
      {own, {{"platform", {{"url_opener", (open / "opener").string()}}}},
       "platform.url_opener: a file only root can change (" + (open / "opener").string() +
           ": it or a folder on its way can be changed by another account)"},
      {own, {{"platform", {{"sys_root", open.string()}}}},
       "platform.sys_root: a folder only root can change (" + open.string() +
           ": it or a folder on its way can be changed by another account)"},
      {own, {{"platform", {{"pci_ids", (testsupport::SandboxRoot() / "none").string()}}}},
       "platform.pci_ids: a file only root can change (" + (testsupport::SandboxRoot() / "none").string() +
           ": not a readable file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    std::ofstream(c.file, std::ios::trunc) << c.settings.dump();
    setenv("KESTRUN_SETTINGS", c.file.c_str(), 1);
    const SettingsReport report = CheckSettings();
    if (c.problem.empty()) {
      EXPECT_TRUE(report.problems.empty()) << ProblemTexts(report)[0];
    } else {
      EXPECT_THAT(ProblemTexts(report), ::testing::ElementsAre(c.problem));
    }
  }
  // What the program reads then is no other account's either: the file refused reads as none.
  setenv("KESTRUN_SETTINGS", (open / "settings.json").c_str(), 1);
  ReloadSettingsForTesting();
  EXPECT_EQ(LoadSettings<SampleSettings>("sample").host, "builtin.example");
  unsetenv("KESTRUN_SETTINGS");
  ReloadSettingsForTesting();
}

}  // namespace
}  // namespace platform
