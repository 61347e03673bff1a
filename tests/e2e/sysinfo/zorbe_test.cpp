// The identifier library binding, run in a copy of the probe program beside a stand-in library,
// and the channel interface.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "sandbox_env.h"
#include "sysinfo/vync_channel.h"
#include "sysinfo/zorbe.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadLine;
using testing::ReadOutput;
using testing::Start;

// Each test gets a fresh temporary folder holding a copy of the probe program; the library and its
// behaviour file are placed beside that copy. The fixture library appends one JSON object per call
// it receives to zorbe-calls.jsonl, which Calls reads back to check which exports were called and
// with what.
class ZorbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testsupport::MakeTempDir("zorbe");
    fs::copy_file(KESTRUN_SYSINFO_PROBE, folder_ / "KestrunInstaller.exe");
  }

  // overwrite_existing lets a test place a library over one already there. The behaviour object is
  // written as zorbe.json, and the default empty object is written as "{}".
  void PlaceLibrary(const char* library = KESTRUN_ZORBE_FIXTURE, const json& behaviour = json::object()) {
    fs::copy_file(library, folder_ / "zorbe.dll", fs::copy_options::overwrite_existing);
    std::ofstream(folder_ / "zorbe.json") << behaviour.dump();
  }

  platform::Process StartProbe(const std::wstring& actions) {
    // The program path is quoted so that a folder name with spaces stays one argument; the actions
    // follow the "zorbe" subcommand, separated by spaces.
    return Start(L"\"" + platform::WindowsPathOf(folder_ / "KestrunInstaller.exe") + L"\" zorbe " + actions);
  }

  // The probe's output lines for the actions.
  std::vector<std::string> Run(const std::wstring& actions) {
    auto probe = StartProbe(actions);
    std::vector<std::string> lines;
    // All output is gathered first, then the probe is given up to 15 seconds to exit; a timeout
    // fails the expectation, but the lines read so far are still returned.
    std::istringstream out(ReadOutput(probe));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    EXPECT_TRUE(probe.Wait(15000));
    return lines;
  }

  std::vector<json> Calls() const {
    std::vector<json> calls;
    // If no call was ever made the file does not exist, the stream fails and the result is empty,
    // which is what the no-load tests expect.
    std::ifstream in(folder_ / "zorbe-calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }

  static std::vector<std::string> CallNames(const std::vector<json>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call["call"]);
    return names;
  }

  fs::path folder_;
};

TEST_F(ZorbeTest, WithoutTheLibraryEveryCallIsEmptyAndLooksAgain) {
  // "wait" makes the probe block until it reads a line of input, which gives the test time to
  // place the library between the two id calls.
  auto probe = StartProbe(L"id init wait id");
  EXPECT_EQ(ReadLine(probe), "");
  EXPECT_EQ(ReadLine(probe), std::to_string(kZorbeNoLibrary));
  // The library appears: the next call finds it, since nothing empty was kept.
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", "late-id"}});
  const std::string line = "\n";
  // Exactly one byte must be written; otherwise the probe would stay blocked, so the test stops
  // here.
  ASSERT_EQ(write(probe.InputFd(), line.data(), line.size()), 1);
  EXPECT_EQ(ReadLine(probe), "late-id");
  EXPECT_TRUE(probe.Wait(15000));
}

TEST_F(ZorbeTest, FirstAttemptPassesTheDeviceIdentifierAndTheKey) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", "dev-7f3a"}});
  // id, q36 and cached all give the library's identifier, while guid gives YhjqrtOzujbxRv's value.
  EXPECT_EQ(Run(L"id q36 guid cached"),
            (std::vector<std::string>{"dev-7f3a", "dev-7f3a", VwmiciOaohim::YhjqrtOzujbxRv(), "dev-7f3a"}));
  const auto calls = Calls();
  // Four reads produced a single a1 and a single b, so the first successful answer is kept and
  // served to the later calls.
  ASSERT_EQ(CallNames(calls), (std::vector<std::string>{"a1", "b"}));
  EXPECT_EQ(calls[0], (json{{"call", "a1"}, {"key", "K3RT9PQZ6YVX2HLC"}, {"number", 0}, {"second", ""},
                            {"parameters", "{\"GUID\":\"" + VwmiciOaohim::YhjqrtOzujbxRv() + "\"}"},
                            {"third", ""}, {"flag", 1}}));
  // The buffer of 70 bytes, zeroed before the call, is what bounds the identifier in
  // IdentifierTextIsBoundedByTheBufferAndMadeValidUtf8.
  EXPECT_EQ(calls[1], (json{{"call", "b"}, {"key", "K3RT9PQZ6YVX2HLC"}, {"size", 70}, {"zeroed", true}}));
}

TEST_F(ZorbeTest, RefusedParametersGiveASecondAttemptWithoutThem) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", "second"}, {"a1_refuses_parameters", true}});
  testsupport::UseSettings({{"sysinfo", {{"app_key", "SETTINGKEY"}}}});
  EXPECT_EQ(Run(L"id"), (std::vector<std::string>{"second"}));
  const auto calls = Calls();
  // When a1 refuses, it is called a second time with empty parameters and flag 0; the key from the
  // settings replaces the fixed key, as the b call shows.
  ASSERT_EQ(CallNames(calls), (std::vector<std::string>{"a1", "a1", "b"}));
  EXPECT_EQ(calls[0]["flag"], 1);
  EXPECT_EQ(calls[1]["parameters"], "");
  EXPECT_EQ(calls[1]["flag"], 0);
  EXPECT_EQ(calls[2]["key"], "SETTINGKEY");
}

TEST_F(ZorbeTest, AFailingGetIsAskedAgainUntilItAnswers) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", "after-failure"}, {"b_failures", 1}});
  // The first b fails and gives empty text; the second id calls b again, and the third reuses the
  // kept answer, so b is called only twice.
  EXPECT_EQ(Run(L"id id id"), (std::vector<std::string>{"", "after-failure", "after-failure"}));
  EXPECT_EQ(CallNames(Calls()), (std::vector<std::string>{"a1", "b", "b"}));
}

TEST_F(ZorbeTest, IdentifierTextIsBoundedByTheBufferAndMadeValidUtf8) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", std::string(90, 'z')}});
  // 90 bytes come back as 70, the size of the buffer passed to b.
  EXPECT_EQ(Run(L"id"), (std::vector<std::string>{std::string(70, 'z')}));

  // A second SetUp makes a new folder and a new probe copy, so this run's library and call log do
  // not mix with the first run's.
  SetUp();
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id_hex", "6964ff41c0"}});  // "id", 0xFF, "A", a lone lead byte
  // The literal is split so that "A" is not read as part of the preceding \xBD escape; each
  // invalid byte becomes U+FFFD.
  EXPECT_EQ(Run(L"id"), (std::vector<std::string>{"id\xEF\xBF\xBD" "A\xEF\xBF\xBD"}));
}

TEST_F(ZorbeTest, LibraryWithoutInitExportGivesCodeFiveAndNoIdentifier) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE_NO_A1);
  // Without the a1 export, init returns kZorbeNoInitExport, no identifier is given and the library
  // logs no call.
  EXPECT_EQ(Run(L"init id"), (std::vector<std::string>{std::to_string(kZorbeNoInitExport), ""}));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ZorbeTest, EightThreadsInitialiseOnce) {
  PlaceLibrary(KESTRUN_ZORBE_FIXTURE, {{"id", "shared-id"}});
  EXPECT_EQ(Run(L"threads"), (std::vector<std::string>{"shared-id"}));
  // Eight threads asking at once still give a single a1 and a single b.
  EXPECT_EQ(CallNames(Calls()), (std::vector<std::string>{"a1", "b"}));
}

TEST_F(ZorbeTest, LibraryAnotherAccountCanWriteIsNotLoaded) {
  PlaceLibrary();
  // Adding group write to the copied file's permissions is enough for the load to be refused with
  // kZorbeLoadFailed.
  fs::permissions(folder_ / "zorbe.dll", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(Run(L"init id"), (std::vector<std::string>{std::to_string(kZorbeLoadFailed), ""}));
  EXPECT_TRUE(Calls().empty());

  // A link in its place is not followed either.
  fs::remove(folder_ / "zorbe.dll");
  fs::copy_file(KESTRUN_ZORBE_FIXTURE, folder_ / "real.so");
  // The link points to an unmodified copy of the fixture library, so the only thing refused here
  // is the link itself.
  fs::create_symlink(folder_ / "real.so", folder_ / "zorbe.dll");
  EXPECT_EQ(Run(L"init"), (std::vector<std::string>{std::to_string(kZorbeLoadFailed)}));
  EXPECT_TRUE(Calls().empty());
}

TEST(JsonText, EscapesQuotesBackslashesAndControlBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01"), "\\u0001"},
      {std::string("\x1F"), "\\u001F"},
      {std::string("a\"b\0c\"", 6), "a\\\"b"},
      {std::string("ab\0cd", 5), "ab"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonText(c.in), c.out) << c.in;
  EXPECT_EQ(MapToJsonText({{"b", "2"}, {"a", "x\"y"}, {"GUID", "g"}}), R"({"GUID":"g","a":"x\"y","b":"2"})");
  EXPECT_EQ(MapToJsonText({}), "{}");
}

TEST(VyncChannel, FactoryFindsIdsWithoutRegardToCase) {
  // The lookup ignores case: all three spellings give channel 1 with empty channel text and the
  // name "Corvane".
  for (const char* id : {"Corvane", "CORVANE", "corvane"}) {
    const auto channel = sdk_channel::VyncChannelInterface::createInterfaceFromId(id);
    ASSERT_TRUE(channel) << id;
    EXPECT_EQ(channel->GetChannelInfo().sdk_channel, 1);
    EXPECT_EQ(channel->GetChannelInfo().channel_text, "");
    EXPECT_EQ(channel->GetChannelName(), "Corvane");
  }
  const auto trinet = sdk_channel::VyncChannelInterface::createInterfaceFromId("TriNet");
  ASSERT_TRUE(trinet);
  EXPECT_EQ(trinet->GetChannelInfo().sdk_channel, 0);
  // TriNet gives channel 0 and reports its name in lowercase; an unknown id gives no interface.
  EXPECT_EQ(trinet->GetChannelName(), "trinet");
  EXPECT_FALSE(sdk_channel::VyncChannelInterface::createInterfaceFromId("other"));
  // GetVyncChannel returns the same object on every call, and that object is the Corvane channel.
  EXPECT_EQ(GetVyncChannel(), GetVyncChannel());
  EXPECT_EQ(GetVyncChannel()->GetChannelName(), "Corvane");
}

TEST(VyncChannel, IsVyncIsFalseAndLoggedOnce) {
  ASSERT_TRUE(base::Logger::Instance().Open("vync"));
  EXPECT_FALSE(zorbe_vync::ZorbeVync::isVync());
  EXPECT_FALSE(zorbe_vync::ZorbeVync::isVync());
  EXPECT_EQ(GetVyncGuid(), VwmiciOaohim::YhjqrtOzujbxRv());
  base::Logger::Instance().Close();
  const std::string log = platform::ReadFileBytes(base::Logger::Instance().path()).value_or("");
  const std::string line = "[zorbe_vync::ZorbeVync::isVync]process \"" +
                           base::WideToUtf8(platform::OwnExecutablePath()) + "\" isVync: false, sdk_channel: 1";
  // The exact line must appear, and no further "isVync:" may follow it, although isVync was called
  // twice.
  const auto at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("isVync:", at + line.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace sysinfo
