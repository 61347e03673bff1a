// The SDK's pieces inside one process: value normalising, the prepared parameters, the INI
// counters and profile files, the log, the event store and the pool size.
#include "identity/device_id.h"
#include "identity/ini_profile.h"
#include "report/request_storage.h"
#include "report/transport_mgr.h"
#include "report/travik_client.h"
#include "report/travik_log.h"
#include "report/travik_request.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace report {
namespace {

namespace fs = std::filesystem;

// Makes a temporary folder for the test and returns it in Windows path form, the form the SDK's
// wide-string file APIs take.
std::wstring TempWindowsDir(const std::string& name) { return platform::WindowsPathOf(testsupport::MakeTempDir(name)); }

TEST(NormalizeUtf8Value, KeepsUtf8AndConvertsTheAnsiCodePage) {
  struct Case {
    std::string in, out;
  };
  // ASCII, valid UTF-8 and the four-byte sequence come back unchanged, the code-page bytes are
  // converted, and C0 80 stays because C0 is accepted as a two-byte lead.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // UTF-8 stays
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},          // the same text in code page 936
      {"\xC0\x80", "\xC0\x80"},                                  // taken as a two-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"ascii-run\xE4\xB8\xAD" "ascii-run-too", "ascii-run\xE4\xB8\xAD" "ascii-run-too"},  // past runs of ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeUtf8Value(c.in), c.out);
  }
  // Cut short, a surrogate, a lead byte past F4: not UTF-8, so converted; the result always is.
  for (const std::string bad : {"\xE4\xB8", "\xED\xA0\x80", "\xF5\x80\x80\x80", "a\xFF", "eight-or-more\xFF",
                           "eight-or-more\xE4\xB8", "\xFF" "eight-or-more"}) {
    SCOPED_TRACE(bad);
    // Each input is first shown to be rejected, so the lines below test the conversion path and
    // not the pass-through.
    EXPECT_FALSE(IsValidUtf8Value(bad));
    const std::string normal = NormalizeUtf8Value(bad);
    EXPECT_TRUE(IsValidUtf8Value(normal));
    EXPECT_FALSE(normal.empty());
  }
}

// PrepareParams is protected; this using-declaration in a derived class makes it public, so the
// test can take its address and call it.
class PrepareProbe : public TravikClient {
 public:
  using TravikClient::PrepareParams;
};

// The ten members other modules call, each taken by its name with its exact type: a member renamed,
// dropped or changed fails the build, and one declared but not defined fails the link.
TEST(TravikInterface, HasItsTenMembersAsNamed) {
  using Params = TravikClient::Params;
  using Getters = TravikClient::Getters;
  // Initialising a pointer of the exact function type fails to compile if a member's signature
  // changes, and taking the address needs a definition at link time.
  void (*const init)(const TravikConfig&) = &TravikClient::InitSDK;
  void (*const uninit)() = &TravikClient::UninitSDK;
  void (*const set_params)(const Params&) = &TravikClient::set_common_params;
  void (*const report)(const std::string&, const Params&, Travik::RequestPriority) = &TravikClient::Report;
  const TravikConfig& (*const config)() = &TravikClient::config;
  const Params& (*const params)() = &TravikClient::common_params;
  void (*const set_getters)(const Getters&) = &TravikClient::set_common_param_getters;
  const Getters& (*const getters)() = &TravikClient::common_param_getters;
  const std::string& (*const device_id)() = &TravikClient::TravikDeviceId;
  Params (*const prepare)(const std::string&, const Params&, int64_t) = &PrepareProbe::PrepareParams;
  const void* members[] = {reinterpret_cast<const void*>(init),        reinterpret_cast<const void*>(uninit),
                           reinterpret_cast<const void*>(set_params),  reinterpret_cast<const void*>(report),
                           reinterpret_cast<const void*>(config),      reinterpret_cast<const void*>(params),
                           reinterpret_cast<const void*>(set_getters), reinterpret_cast<const void*>(getters),
                           reinterpret_cast<const void*>(device_id),   reinterpret_cast<const void*>(prepare)};
  // Ten distinct addresses show that no two names resolve to the same function.
  EXPECT_EQ(std::set<const void*>(std::begin(members), std::end(members)).size(), 10u);

  // The two readers give what the SDK holds.
  set_getters({{"probe", [] { return std::string("value"); }}});
  // The getters come back by reference to what was stored, so the stored lambda can be called
  // through the result.
  ASSERT_EQ(getters().size(), 1u);
  EXPECT_EQ(getters().at("probe")(), "value");
  // Clearing the getters keeps this lambda out of later tests that share TravikClient's static
  // state.
  set_getters({});
  EXPECT_TRUE(std::regex_match(device_id(), std::regex("[0-9a-f]{32}")));
  // Equal addresses show that TravikDeviceId returns the very object VwmiciOaohim::YhjqrtOzujbxRv
  // returns, not a copy.
  EXPECT_EQ(&device_id(), &VwmiciOaohim::YhjqrtOzujbxRv());
}

TEST(PrepareParams, LaterStepsWinAndCountersAdvance) {
  TravikConfig config;
  config.app_key = "PREPAREKEY";
  // A configuration without debug; per the log header, this also turns logging off for the rest of
  // the process.
  TravikClient::InitSDK(config);
  TravikClient::set_common_params({{"channel", "common"}, {"A3", "caller-id"}});
  TravikClient::set_common_param_getters({{"platform", [] { return std::string("getter"); }},
                                          {"mood", [] { return std::string("\xD6\xD0"); }}});
  // The caller's event_time, seq, A3 and channel are all overridden by later steps, as the
  // expectations below show, while page survives.
  const TravikClient::Params caller = {{"event_time", "1"}, {"seq", "99"}, {"A3", "mine"}, {"channel", "caller"},
                                       {"page", "start"},    {"word", "\xD6\xD0"}};
  std::vector<TravikClient::Params> prepared;
  // Three events one millisecond apart let the test see seq and A100 advance with each event.
  for (int i = 0; i < 3; ++i) prepared.push_back(PrepareProbe::PrepareParams("jq_imp", caller, 1700000000000 + i));

  const auto& first = prepared[0];
  struct Case {
    const char* key;
    std::string value;
  };
  // For the first event, event_time and A34 both equal the time passed in and seq starts at 0. The
  // common channel beats the caller's one, report_count is 0, and both the getter's and the
  // caller's code-page values come out as UTF-8.
  const Case cases[] = {
      {"event_time", "1700000000000"}, {"A34", "1700000000000"}, {"event_code", "jq_imp"},
      {"seq", "0"},                    {"channel", "common"},    {"page", "start"},
      {"platform", "getter"},          {"mood", "\xE4\xB8\xAD"}, {"log_version", "1.1.2.3"},
      {"report_count", "0"},           {"A99", "Y"},             {"A100", "1"},
      {"A88", ""},                     {"A67", platform::NarrowUtf8(identity::GetExeFileName())},
      {"word", "\xE4\xB8\xAD"},  // the caller's value in the code page, converted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(first.count(c.key));
    EXPECT_EQ(first.at(c.key), c.value);
  }
  // A3 is replaced by 32 hex digits and A50 repeats it; neither the caller's A3 nor the common A3
  // is used.
  EXPECT_TRUE(std::regex_match(first.at("A3"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(first.at("A50"), first.at("A3"));
  EXPECT_EQ(TravikClient::common_params().at("A3"), "caller-id");  // kept among the common ones
  // log_id is an uppercase GUID-shaped string, fresh for each event.
  EXPECT_TRUE(std::regex_match(first.at("log_id"), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_NE(prepared[1].at("log_id"), first.at("log_id"));
  // seq runs 0, 1, 2 and A100 runs 1, 2, 3, matching the stored logid of 3 that is checked after
  // UninitSDK.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(prepared[i].at("seq"), std::to_string(i));
    EXPECT_EQ(prepared[i].at("A100"), std::to_string(i + 1));
  }
  // After the transport's next pass the counter is on disk under the executable's file name and the
  // time stamp file exists.
  TravikClient::UninitSDK();
  EXPECT_EQ(identity::ReadProfileString(identity::GetLogIdIniPath(), identity::GetExeFileName(), L"logid", L"", identity::kProfileValueSize), L"3");
  EXPECT_TRUE(platform::IsRegularFile(identity::GetSeqIniPath()));
  // The key reads back empty rather than the "?" default, so it exists in the file with an empty
  // value.
  EXPECT_EQ(identity::ReadProfileString(identity::GetSeqIniPath(), L"seq_time", L"timestamp", L"?", identity::kProfileValueSize), L"");
}

TEST(IniCounters, NextLogIdCountsOnFromTheStoredValue) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::wstring next;
  };
  // Leading blanks are skipped and trailing non-digits ignored, so "  7x" gives 8. A value without
  // digits restarts at 1, and the largest int64 and anything beyond it stay at 9223372036854775807
  // instead of wrapping.
  const Case cases[] = {
      {"absent", std::nullopt, L"1"},
      {"41", "41", L"42"},
      {"abc", "abc", L"1"},
      {"blanks and digits", "  7x", L"8"},
      {"largest", "9223372036854775807", L"9223372036854775807"},
      {"beyond the largest", "99999999999999999999", L"9223372036854775807"},
  };
  const std::wstring dir = TempWindowsDir("counters");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own file, so one case's count cannot carry into the next.
    const std::wstring file = dir + L"\\app" + std::to_wstring(n++) + L".ini";
    if (c.stored) {
      ASSERT_TRUE(identity::WriteProfileStrings(file, {{identity::GetExeFileName(), {{L"logid", platform::WidenUtf8(*c.stored)}}}}));
    }
    EXPECT_EQ(identity::NextLogIdIn(file), c.next);
    // Flushing before the read checks that the count written to disk advanced, not only the
    // returned value.
    identity::IniProfileCache::Instance().FlushChanged();
    EXPECT_EQ(identity::ReadProfileString(file, identity::GetExeFileName(), L"logid", L"", identity::kProfileValueSize), c.next);
  }
}

// The transport flushes while callers count: the file ends with the last count, never an older one.
TEST(IniCounters, CountingWhileAnotherThreadFlushesKeepsTheLastCount) {
  const std::wstring file = TempWindowsDir("flushing") + L"\\app.ini";
  // 300 counts give the flusher many chances to write an older cached state over a newer count.
  constexpr int kEvents = 300;
  std::atomic<bool> counting{true};
  std::thread flusher([&] {
    while (counting) {
      // Each pass changes an entry in another section, so FlushChanged really rewrites the file
      // while counting runs.
      identity::IniProfileCache::Instance().Set(file, L"other", L"touched", L"1");
      identity::IniProfileCache::Instance().FlushChanged();
    }
  });
  std::wstring last;
  for (int i = 0; i < kEvents; ++i) last = identity::NextLogIdIn(file);
  counting = false;
  flusher.join();
  identity::IniProfileCache::Instance().FlushChanged();
  // Counting starts from an absent file, so the 300th call returns 300 and the file must hold the
  // same value.
  EXPECT_EQ(last, std::to_wstring(kEvents));
  EXPECT_EQ(identity::ReadProfileString(file, identity::GetExeFileName(), L"logid", L"", identity::kProfileValueSize),
            last);
}

// A request is valid when its body is framed or surely will be; one that cannot be sent is refused
// when it is made, whether its sizes tell so or only building its packet does.
TEST(TravikRequestBody, WhatCannotBeSentIsRefusedWhenTheRequestIsMade) {
  // A fixed seed gives the same noise on every run; 75 characters from '0' upward in random order
  // make 200000 bytes that compress poorly.
  std::mt19937 rng(3);
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>('0' + rng() % 75);
  const TravikRequest usual("jq_imp", {{"event_time", "1700000000000"}, {"page", "start"}});
  EXPECT_TRUE(usual.valid());
  // Both an empty event code and a parameter of random noise are refused when the request is
  // constructed.
  EXPECT_FALSE(TravikRequest("", {}).valid());
  EXPECT_FALSE(TravikRequest("jq_imp", {{"blob", noise}}).valid());
  // 100000 identical characters are too long for the size check to promise a packet, yet they
  // compress well, so the constructor builds the body and succeeds.
  const TravikRequest long_but_plain("jq_imp", {{"stack", std::string(100000, 'q')}});
  EXPECT_TRUE(long_but_plain.valid());
  EXPECT_FALSE(long_but_plain.body.empty());  // framed at once: only building it could tell
}

TEST(IniProfile, ReadsAndWritesAsTheProfileFunctions) {
  const std::wstring dir = TempWindowsDir("profile");
  const std::wstring file = dir + L"\\a.ini";
  ASSERT_TRUE(platform::WriteFileBytes(
      file, "[One]\r\nKey=first\r\nkey=second\r\n[one]\r\nother=x\r\n[Two]\r\n  spaced  =  value  \r\n"));
  struct Case {
    const wchar_t *section, *key, *expected;
  };
  const Case cases[] = {
      {L"one", L"KEY", L"first"},     // names without regard to case, the first match wins
      {L"ONE", L"other", L"default"}, // only the first section of a name counts
      {L"two", L"spaced", L"value"},
      {L"three", L"key", L"default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::NarrowUtf8(c.key));
    EXPECT_EQ(identity::ReadProfileString(file, c.section, c.key, L"default", identity::kProfileValueSize), c.expected);
  }
  // A size of 4 leaves three characters and the terminator.
  EXPECT_EQ(identity::ReadProfileString(file, L"one", L"key", L"", 4), L"fir");

  // Writing under ONE and KEY updates the existing [One] Key entry because names match without
  // regard to case; the new 300-character value reads back cut to 258 characters at
  // kProfileValueSize.
  ASSERT_TRUE(identity::WriteProfileStrings(file, {{L"ONE", {{L"KEY", L"changed"}, {L"new", std::wstring(300, L'v')}}}}));
  EXPECT_EQ(identity::ReadProfileString(file, L"one", L"key", L"", identity::kProfileValueSize), L"changed");
  EXPECT_EQ(identity::ReadProfileString(file, L"one", L"new", L"", identity::kProfileValueSize), std::wstring(258, L'v'));
  // The padded entry in the other section survives the rewrite and still reads trimmed.
  EXPECT_EQ(identity::ReadProfileString(file, L"two", L"spaced", L"", identity::kProfileValueSize), L"value");
  // No temporary is left beside it, and a missing folder is not created.
  EXPECT_EQ(platform::ListDirectory(dir).size(), 1u);
  // Writing into a folder that does not exist fails instead of creating the folder.
  EXPECT_FALSE(identity::WriteProfileStrings(dir + L"\\absent\\b.ini", {{L"s", {{L"k", L"v"}}}}));
  EXPECT_FALSE(platform::PathExists(dir + L"\\absent"));
}

TEST(IniProfile, FolderHelpers) {
  // Forward slashes become backslashes, and runs of separators collapse to one.
  EXPECT_EQ(identity::NormalizeSlashes(L"C:/a//b\\\\\\c"), L"C:\\a\\b\\c");
  EXPECT_EQ(identity::AppendBackslash(L"C:/a"), L"C:\\a\\");
  EXPECT_EQ(identity::AppendBackslash(L"C:\\a\\"), L"C:\\a\\");
  // A relative path and a rooted path without a drive are both refused.
  EXPECT_FALSE(identity::CreateDirectoryTree(L"a"));
  EXPECT_FALSE(identity::CreateDirectoryTree(L"\\x\\y"));
  const std::wstring dir = TempWindowsDir("tree");
  // Mixed and doubled separators are accepted, and every missing level is created.
  EXPECT_TRUE(identity::CreateDirectoryTree(dir + L"/one//two"));
  EXPECT_TRUE(platform::IsDirectory(dir + L"\\one\\two"));
  // Only the file's folder is created, not the file itself.
  EXPECT_TRUE(identity::CreateParentFolder(dir + L"\\three\\file.ini"));
  EXPECT_TRUE(platform::IsDirectory(dir + L"\\three"));
}

TEST(TravikLog, WritesStartFirstThenUtf8LinesAndRotates) {
  const std::wstring dir = TempWindowsDir("log");
  const std::wstring path = dir + L"\\travik_report.log";
  {
    // A scoped logger: its destructor joins the writer, so the file is complete when it is read
    // below.
    Travik::Logger logger(path);
    logger.Push({Travik::kInfo, {"a\\b\\file.cpp", 7, "Func"}, 1, "\xE4\xB8\xAD text", Travik::LogTime()});
  }
  auto text = platform::ReadFileBytes(path);
  ASSERT_TRUE(text);
  // The file must open with the Start record, showing a full timestamp and Start's call site.
  const std::regex start(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[Info\]\[[^\]]*:Travik::Logger::Start@:\d+\] Start\.\.\.\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*text, m, start));
  EXPECT_EQ(m.position(0), 0);
  // The path is cut to its base name, and the UTF-8 message is written unchanged.
  EXPECT_NE(text->find("[tid=1][Info][file.cpp:Func@:7] \xE4\xB8\xAD text\n"), std::string::npos);
  EXPECT_NE(text->find(" End...\n"), std::string::npos);

  // Past 8 MiB the file moves to ".bak"; a second time replaces that backup.
  for (int round = 0; round < 2; ++round) {
    Travik::Logger logger(path);
    // Nine lines of 1 MiB take each round past kRotateSize. The backup holds the second round's
    // 'b' lines, which shows that the second rotation replaced the first round's backup.
    for (int i = 0; i < 9; ++i)
      logger.Push({Travik::kWarn, {"f.cpp", 1, "F"}, 1, std::string(1 << 20, static_cast<char>('a' + round)), Travik::LogTime()});
  }
  const auto backup = platform::ReadFileBytes(path + L".bak");
  ASSERT_TRUE(backup);
  EXPECT_GT(backup->size(), Travik::Logger::kRotateSize);
  EXPECT_NE(backup->find(std::string(1000, 'b')), std::string::npos);
  EXPECT_LT(platform::FileSize(path).value_or(0), Travik::Logger::kRotateSize);
}

TEST(TravikLog, AConfigurationWithoutDebugStopsTheLog) {
  const std::wstring dir = TempWindowsDir("quiet");
  // The log folder is set to the temporary folder, so the check below looks for the file where the
  // logger would write it.
  testsupport::UseSettings({{"travik", {{"log_dir", platform::NarrowUtf8(dir)}}}});
  TravikConfig config;
  config.app_key = "QUIETKEY";
  TravikClient::InitSDK(config);
  // InitSDK without debug has turned logging off, so this line is dropped and no log file is
  // created.
  Travik::Log(Travik::kError, "never written");
  TravikClient::UninitSDK();
  EXPECT_FALSE(platform::PathExists(dir + L"\\travik_report.log"));
}

TEST(TravikLog, DebugConfigurationLogsFromStartWithTheDebugKey) {
  const std::wstring dir = TempWindowsDir("debug");
  testsupport::UseSettings({{"travik", {{"log_dir", platform::NarrowUtf8(dir)}}}});
  TravikConfig config;
  config.app_key = "REALKEY";
  config.debug = true;
  config.db_dir = platform::NarrowUtf8(dir);
  TravikClient::InitSDK(config);
  EXPECT_EQ(TravikClient::config().app_key, "DIAGAPPCODEX7731");
  const std::wstring path = dir + L"\\travik_report.log";
  EXPECT_EQ(Travik::Logger::Instance().path(), path);
  TravikClient::UninitSDK();
  // The writer appends soon after each line.
  std::string text;
  // Polls for up to 200 times 10 ms, about 2 s, because the writer appends asynchronously.
  for (int i = 0; i < 200 && text.find("sdk init debug:true, db path:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = platform::ReadFileBytes(path).value_or("");
  }
  EXPECT_NE(text.find("][Info]["), std::string::npos);
  EXPECT_NE(text.find("sdk init debug:true, db path:" + platform::NarrowUtf8(dir) + "\n"), std::string::npos);
  // The first line of the file is the Start record.
  EXPECT_NE(text.substr(0, text.find('\n')).find("] Start..."), std::string::npos);
}

// A store on its own file with a clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  // The store reads the time from now_ through the injected clock, so the tests move time without
  // waiting.
  void SetUp() override {
    dir_ = platform::NarrowUtf8(TempWindowsDir("store"));
    config_.app_key = "STOREKEY";
    config_.storage_enabled = 1;
    storage_.emplace([this] { return now_; });
    ASSERT_TRUE(storage_->Init(dir_, config_));
  }
  // Each request gets a distinct n so that rows differ; running true stores the row as already
  // taken for upload.
  int64_t Add(int32_t priority, uint32_t report_count, bool running = false) {
    TravikRequest request("jq_imp", {{"n", std::to_string(next_++)}});
    request.priority = static_cast<Travik::RequestPriority>(priority);
    request.report_count = report_count;
    int64_t id = 0;
    EXPECT_TRUE(storage_->RecordRequest(request, running, id));
    return id;
  }
  // now_ is set to the failure time before the update, so that instant becomes the row's last
  // failure time.
  void FailAt(int64_t id, uint32_t report_count, int64_t when) {
    TravikRequest request("jq_imp", {});
    request.row_id = id;
    request.report_count = report_count;
    now_ = when;
    EXPECT_TRUE(storage_->UpdateFailedRequest(request));
  }
  std::vector<int64_t> Load() {
    std::vector<int64_t> ids;
    for (const auto& r : storage_->LoadPendingRequests()) ids.push_back(r->row_id);
    return ids;
  }
  int64_t Rows() {
    // Rows are counted through a separate read-only connection, so the test sees what is in the
    // file.
    SQLite::Database db(platform::HostPath(storage_->path()).string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM travik_events").getInt64();
  }

  // Seconds since the epoch, the unit the back-off clause compares.
  int64_t now_ = 1'700'000'000;
  std::optional<RequestStorage> storage_;
  TravikConfig config_;
  std::string dir_;
  int next_ = 0;
};

TEST_F(StoreTest, FileNameAndSchema) {
  // The store's file name in the configured folder is built from the application key.
  EXPECT_EQ(storage_->path(), platform::WidenUtf8(dir_) + L"\\tv_STOREKEY_0e.db");
  SQLite::Database db(platform::HostPath(storage_->path()).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // A row is due once the seconds since its last failure exceed the square of report_count minus 3
  // plus 1.
  EXPECT_EQ(storage_->BuildBackoffClause(100),
            " ( 100 - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ");
}

TEST_F(StoreTest, DueRowsFollowAttemptsBackOffAndPriority) {
  struct Case {
    uint32_t report_count;
    int64_t seconds_since_failure;
    bool due;
  };
  // With 10 attempts a row waits more than (10-2)^2 = 64 s, so 64 is not due and 65 is; with 12 it
  // waits more than 100 s. With 9 attempts it is due at once, so the back-off applies only from 10
  // attempts on.
  const Case cases[] = {
      {9, 0, true}, {10, 64, false}, {10, 65, true}, {12, 100, false}, {12, 101, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.report_count << " after " << c.seconds_since_failure << " s");
    const int64_t id = Add(0, 0);
    FailAt(id, c.report_count, 1'700'000'000);
    now_ = 1'700'000'000 + c.seconds_since_failure;
    EXPECT_EQ(Load(), c.due ? std::vector<int64_t>{id} : std::vector<int64_t>{});
    // Each case deletes its row, so the next load sees only the new case's row.
    storage_->DeleteRequest(id);
  }
  // Priority 5 loads before the two normal rows, which keep their insertion order, and the row
  // stored as running with priority 7 is skipped.
  const int64_t a = Add(0, 0), b = Add(5, 0), c = Add(0, 0);
  Add(7, 0, /*running=*/true);
  EXPECT_EQ(Load(), (std::vector<int64_t>{b, a, c}));
  EXPECT_TRUE(Load().empty());  // now marked running

  // Twelve due rows load ten at a time: ten on the first call and the remaining two on the next.
  for (int i = 0; i < 12; ++i) Add(0, 0);
  EXPECT_EQ(Load().size(), 10u);
  EXPECT_EQ(Load().size(), 2u);
}

TEST_F(StoreTest, UnreadableRowsAreRemovedNotBlocking) {
  const int64_t good1 = Add(0, 0);
  const int64_t bad = Add(0, 0);
  const int64_t wrong_type = Add(0, 0);
  {
    SQLite::Database db(platform::HostPath(storage_->path()).string(), SQLite::OPEN_READWRITE);
    // One row gets truncated JSON and one gets a non-string value: the load must drop both,
    // neither returning them nor letting them hold back later rows.
    db.exec("UPDATE travik_events SET event_content = '{\"n\":1' WHERE id=" + std::to_string(bad));
    db.exec("UPDATE travik_events SET event_content = '{\"n\":[1]}' WHERE id=" + std::to_string(wrong_type));
  }
  const int64_t good3 = Add(0, 0);
  EXPECT_EQ(Load(), (std::vector<int64_t>{good1, good3}));
  // Only the two readable rows remain in the table.
  EXPECT_EQ(Rows(), 2);
}

// SerializeParams must match nlohmann::json's compact dump with invalid UTF-8 replaced, including
// its escapes of quotes, backslashes and control characters.
TEST(SerializeParams, WritesWhatTheJsonLibraryWrites) {
  const EventParams cases[] = {
      {},
      {{"a", "1"}, {"b", ""}},
      {{"quote\"back\\slash", "tab\tnew\nline\r\b\f"}, {"ctl", std::string("\x01\x1F\x7F/", 4)}},
      {{"text", "\xE4\xB8\xAD"}, {"bytes", "\xC0\x80"}},
  };
  for (const auto& params : cases) {
    EXPECT_EQ(SerializeParams(params),
              nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST_F(StoreTest, ContentAlwaysSerialisesAndComesBackAsStored) {
  // Stored content passes through that serialisation, so invalid bytes in keys and values alike
  // come back as U+FFFD, one for each byte of C0 80.
  TravikRequest request("jq_imp", {{"bytes", "\xC0\x80"}, {"text", "\xE4\xB8\xAD"}, {"\xFF", "key"}});
  int64_t id = 0;
  ASSERT_TRUE(storage_->RecordRequest(request, false, id));
  const auto loaded = storage_->LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  const auto& params = loaded.front()->params;
  EXPECT_EQ(params.at("text"), "\xE4\xB8\xAD");
  EXPECT_EQ(params.at("bytes"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(params.at("\xEF\xBF\xBD"), "key");
  // A loaded request is valid again, its body built or pending from the loaded parameters.
  EXPECT_TRUE(loaded.front()->valid());
}

TEST_F(StoreTest, OnlyTheFirstProcessOfAKeyResetsRunningMarks) {
  const int64_t id = Add(0, 0, /*running=*/true);
  // Another transport (its own worker thread) while this one lives: the marks stay.
  std::optional<RequestStorage> second(std::in_place);
  // A second store for the same key opens on another thread while the first is still open, so it
  // must leave the running marks alone.
  std::thread([&] { ASSERT_TRUE(second->Init(dir_, config_)); }).join();
  EXPECT_TRUE(second->LoadPendingRequests().empty());
  // A new owner after every holder is gone resets them.
  storage_.reset();
  second.reset();
  RequestStorage third;
  ASSERT_TRUE(third.Init(dir_, config_));
  const auto loaded = third.LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front()->row_id, id);
}

TEST_F(StoreTest, TheTableIsCappedOldestLowestPriorityFirst) {
  // The table is capped at 5 rows for this store.
  testsupport::UseSettings({{"travik", {{"max_stored_events", 5}}}});
  RequestStorage capped;
  ASSERT_TRUE(capped.Init(dir_, config_));
  std::vector<int64_t> ids;
  for (int i = 0; i < 70; ++i) {
    TravikRequest request("jq_imp", {});
    request.priority = static_cast<Travik::RequestPriority>(i == 0 ? 9 : 0);
    int64_t id = 0;
    ASSERT_TRUE(capped.RecordRequest(request, false, id));
    ids.push_back(id);
  }
  // Checked every 64 inserts: at that moment the 5 kept are the high-priority one and the newest.
  SQLite::Database db(platform::HostPath(capped.path()).string(), SQLite::OPEN_READONLY);
  SQLite::Statement kept(db, "SELECT id FROM travik_events ORDER BY id LIMIT 5");
  std::vector<int64_t> first_kept;
  while (kept.executeStep()) first_kept.push_back(kept.getColumn(0).getInt64());
  // The trim happened at the 64th insert and kept the priority-9 row and the four newest rows,
  // ids[60] to ids[63]; the six rows inserted after it lie above these five.
  EXPECT_EQ(first_kept, (std::vector<int64_t>{ids[0], ids[60], ids[61], ids[62], ids[63]}));
}

TEST(RequestStorageInit, AKeyThatIsNoFileNameOpensNoStore) {
  TravikConfig config;
  // A key with backslashes and parent steps cannot form the store's file name, so Init fails and
  // the store loads nothing.
  config.app_key = "..\\..\\escape";
  RequestStorage storage;
  EXPECT_FALSE(storage.Init(platform::NarrowUtf8(TempWindowsDir("escape")), config));
  EXPECT_TRUE(storage.LoadPendingRequests().empty());
}

TEST(UploadPool, SizeFollowsTheProcessorCount) {
  // Fewer than two processors still get two threads, three get three, and the pool stops growing
  // at four.
  const std::pair<unsigned, size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
  for (const auto& [processors, threads] : cases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(PoolSizeFor(processors), threads);
  }
  UploadPool pool;
  pool.Start(3);
  EXPECT_EQ(pool.ThreadsForTesting(), 3u);
  std::atomic<int> ran{0};
  // Ten tasks run on three threads, and the busy wait ends only when all ten have run.
  for (int i = 0; i < 10; ++i) pool.Push([&] { ++ran; });
  while (ran < 10) std::this_thread::yield();
  pool.Stop();
  // After Stop the pool holds no threads.
  EXPECT_EQ(pool.ThreadsForTesting(), 0u);
}

}  // namespace
}  // namespace report
