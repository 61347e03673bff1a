#include "platform/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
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

// Strings of a set form: hosts and a choice.
struct SampleForms {
  std::string server = "api.example:443";
  std::string receiver = "report.example";
  std::string backend = "sdl";
};
void OverlaySettings(const nlohmann::json& j, SampleForms& s) {
  OverlayHost(j, "server", s.server);
  OverlayHost(j, "receiver", s.receiver, HostForm::kNoPort);
  OverlayChoice(j, "backend", s.backend, {"sdl", "headless"});
}

[[maybe_unused]] const bool kFormsChecked = RegisterSettingsSection<SampleForms>("forms");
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
// refuses is named with what it takes, and a key no record of a known section reads is refused with
// the section's keys, as is a section no program of the project reads.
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
                                              "sample.hots: one of the section's keys (host, max_bytes, names, port, strict)",
                                              ::testing::StartsWith("nobody: a section one of the project's programs reads (app, engine,")));
  EXPECT_EQ(report.file, std::getenv("KESTRUN_SETTINGS"));
  // Loading keeps the built-in values where the file's cannot be taken.
  const auto limits = LoadSettings<SampleLimits>("sample");
  EXPECT_EQ(limits.max_bytes, 1024);
  EXPECT_FALSE(limits.strict);
}

// A host is host[:port] alone: what the program puts around it ("https://", a path) in the file
// would make URLs no server has. A choice is one of its values.
TEST(SettingsCheckTest, HostsAndChoicesTakeTheirFormOnly) {
  const std::string host_expected = "forms.server: host or host:port with no scheme or path (127.0.0.1:8443)";
  const std::string bare_expected = "forms.receiver: a host alone: a name or address with no scheme, port or path";
  const std::string choice_expected = R"(forms.backend: "sdl" or "headless")";
  const auto server = &SampleForms::server;
  const auto receiver = &SampleForms::receiver;
  const auto backend = &SampleForms::backend;
  const struct {
    const char* key;
    std::string SampleForms::*field;
    nlohmann::json value;
    std::string problem;  // "" when taken
  } cases[] = {
      {"server", server, "127.0.0.1:8443", ""},
      {"server", server, "api-test.example.com", ""},
      {"server", server, "[::1]:65535", ""},
      {"server", server, "https://127.0.0.1:8443", host_expected},
      {"server", server, "127.0.0.1:8443/api", host_expected},
      {"server", server, "127.0.0.1:", host_expected},
      {"server", server, "127.0.0.1:65536", host_expected},
      {"server", server, "127.0.0.1:0", host_expected},
      {"server", server, "[::1", host_expected},
      {"server", server, "", host_expected},
      {"server", server, "user@api.example", host_expected},
      {"server", server, 8443, "forms.server: a string"},
      {"receiver", receiver, "127.0.0.1", ""},
      {"receiver", receiver, "127.0.0.1:9000", bare_expected},
      {"backend", backend, "headless", ""},
      {"backend", backend, "sdl2", choice_expected},
      {"backend", backend, "SDL", choice_expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    testsupport::UseSettings({{"forms", {{c.key, c.value}}}});
    const SettingsReport report = CheckSettings();
    const std::string taken = LoadSettings<SampleForms>("forms").*c.field;
    if (c.problem.empty()) {
      EXPECT_TRUE(report.problems.empty()) << ProblemTexts(report)[0];
      EXPECT_EQ(taken, c.value.get<std::string>());
    } else {
      EXPECT_THAT(ProblemTexts(report), ::testing::ElementsAre(c.problem));
      EXPECT_EQ(taken, SampleForms{}.*c.field);  // the built-in value stays
    }
  }
}

// A section another program of the project reads is passed over by one that does not read it.
TEST(SettingsCheckTest, AGoodFileHasNothingToReport) {
  testsupport::UseSettings({{"sample", {{"host", "h"}, {"port", 0}, {"max_bytes", 1 << 20}, {"strict", false}}},
                            {"platform", {{"proc_root", "/proc"}}},
                            {"teemo", {{"max_tries", 3}}}});
  const SettingsReport report = CheckSettings();
  EXPECT_TRUE(report.problems.empty()) << ProblemTexts(report)[0];
  EXPECT_EQ(LoadSettings<SampleLimits>("sample").strict, std::optional<bool>(false));
}

TEST(SettingsCheckTest, AFileThatCannotBeTakenIsOneProblem) {
  const struct {
    const char* text;
    std::string key;  // "" for the file as a whole
    std::string expected;
  } cases[] = {{R"({"sample": {"host": "h")", "", "a JSON object ([json.exception.parse_error.101]"},
               {"[1, 2]", "", "a JSON object, got array"},
               {"", "", "a JSON object ([json.exception.parse_error.101]"},
               {R"({"sample": "h"})", "sample", "an object, got string"},
               // The parser would keep the last value without a word.
               {R"({"sample": {"host": "a", "port": 1, "host": "b"}})", "sample.host", "the key once in its object, got it twice"},
               {R"({"sample": {"names": [{"x": 1, "x": 2}]}})", "sample.names.x", "the key once in its object, got it twice"},
               {R"({"sample": {"port": 1}, "other": {}, "sample": {}})", "sample", "the key once in its object, got it twice"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettingsText(c.text);
    const SettingsReport report = CheckSettings();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_TRUE(report.problems[0].expected.starts_with(c.expected)) << report.problems[0].expected;
    EXPECT_EQ(report.problems[0].key, c.key);
  }
  setenv("KESTRUN_SETTINGS", (testsupport::SandboxRoot() / "no-such-file.json").c_str(), 1);
  ASSERT_EQ(CheckSettings().problems.size(), 1u);
  EXPECT_EQ(CheckSettings().problems[0].expected, "a readable file");
  // A shell's <(cat settings.json): a pipe through a link, which root names as such and never opens.
  if (::geteuid() == 0) {
    const auto pipe = testsupport::SandboxRoot() / "settings-pipe";
    const auto link = testsupport::SandboxRoot() / "settings-link";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, link);
    setenv("KESTRUN_SETTINGS", link.c_str(), 1);
    ASSERT_EQ(CheckSettings().problems.size(), 1u);
    EXPECT_EQ(CheckSettings().problems[0].expected, "a regular file only root can change, got a pipe through a link");
  }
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
