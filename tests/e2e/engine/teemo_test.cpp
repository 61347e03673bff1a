// The downloader against the devserver on loopback: real segments, real faults, a real process
// killed in the middle of a download.
#include "engine/teemo/teemo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/md5.h"
#include "engine/teemo/download_index.h"
#include "net/net_settings.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tools/devserver/devserver.h"

namespace teemo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

// Writes `size` random bytes (a new file, so streams already open keep the old content) and
// returns their MD5.
std::string WriteRandomFile(const fs::path& path, std::int64_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const fs::path temp = path.string() + ".new";
  std::ofstream(temp, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::rename(temp, path);
  return base::Md5HexOfString(bytes);
}

std::optional<std::int64_t> RangeStart(const devserver::LoggedRequest& request) {
  const auto it = request.headers.find("Range");
  if (it == request.headers.end() || it->second.rfind("bytes=", 0) != 0) return std::nullopt;
  return std::stoll(it->second.substr(6));
}

std::vector<std::int64_t> DataRangeStarts(const std::vector<devserver::LoggedRequest>& requests) {
  std::vector<std::int64_t> starts;
  for (const auto& r : requests)
    if (const auto start = RangeStart(r); r.method == "GET" && start && r.headers.find("Range")->second != "bytes=0-0")
      starts.push_back(*start);
  return starts;
}

// Every range a resumed download asked for starts where the saved progress of its segment ended,
// or further on: no byte the index held is fetched again.
void ExpectOnlyUnsavedRanges(const DownloadIndex& saved, const std::vector<std::int64_t>& starts) {
  for (const std::int64_t start : starts) {
    EXPECT_TRUE(std::any_of(saved.segments.begin(), saved.segments.end(), [&](const SegmentProgress& s) {
      return start >= s.start + s.received && start < s.end;
    })) << start;
  }
}

// What the callbacks of one download saw.
struct Observed {
  std::mutex mutex;
  std::vector<Result> results;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<std::int64_t> speeds;
  std::set<std::thread::id> threads;

  std::int64_t Downloaded() {
    std::lock_guard lock(mutex);
    return progress.empty() ? 0 : progress.back().second;
  }
  size_t ProgressCount() {
    std::lock_guard lock(mutex);
    return progress.size();
  }
};

class TeemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTimings(nlohmann::json::object());
    files_ = testsupport::MakeTempDir("files");
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = files_, .tls = true});
    ASSERT_TRUE(server_->ok());
  }

  // Short waits, so retries happen within a test; `more` overrides single values. The stall window
  // stays long enough that a loaded machine does not stall a healthy transfer.
  static void UseTimings(const nlohmann::json& more) {
    nlohmann::json teemo = {{"stall_ms", 3000},         {"max_tries", 4},           {"retry_backoff_ms", 20},
                            {"retry_backoff_max_ms", 100}, {"index_interval_ms", 100}, {"progress_interval_ms", 50},
                            {"speed_interval_ms", 200}};
    teemo.update(more);
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}}, {"teemo", teemo}});
  }

  std::string Target(const std::string& name) {
    return platform::NarrowUtf8(platform::WindowsPathOf(testsupport::MakeTempDir("dl-" + name) / name));
  }
  static std::string Md5Of(const std::string& target) {
    return base::Md5HexOfFile(platform::WidenUtf8(target)).value_or("missing");
  }
  // Every response of the files goes out at this many bytes a second.
  void ServeAtRate(std::uint64_t bytes_per_second) {
    devserver::FileFaults faults;
    faults.bytes_per_second = bytes_per_second;
    server_->SetFileFaults(faults);
  }
  static bool Exists(const std::wstring& path) { return platform::PathExists(path); }
  static std::wstring Partial(const std::string& target) { return PartialPathFor(platform::WidenUtf8(target)); }
  static std::wstring Index(const std::string& target) { return IndexPathFor(platform::WidenUtf8(target)); }

  static std::shared_future<Result> Start(Teemo& teemo, const std::string& url, const std::string& target,
                                          Observed& seen, Limits limits = {}) {
    return teemo.start(
        url, target,
        [&seen](Result r) {
          std::lock_guard lock(seen.mutex);
          seen.results.push_back(r);
          seen.threads.insert(std::this_thread::get_id());
        },
        [&seen](std::int64_t total, std::int64_t downloaded) {
          std::lock_guard lock(seen.mutex);
          seen.progress.emplace_back(total, downloaded);
          seen.threads.insert(std::this_thread::get_id());
        },
        [&seen](std::int64_t speed) {
          std::lock_guard lock(seen.mutex);
          seen.speeds.push_back(speed);
        },
        limits);
  }

  static void WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(condition());
  }

  fs::path files_;
  std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(TeemoTest, SegmentsFetchTheirRangesInParallel) {
  constexpr std::int64_t kSize = 4 * kMiB + 123;
  const std::string md5 = WriteRandomFile(files_ / "a.7z", kSize, 1);
  // Several connections share four planned segments each; a single one asks for the whole file once.
  for (const auto& [threads, segments] : {std::pair{4, 16}, std::pair{1, 1}}) {
    SCOPED_TRACE(threads);
    server_->ClearRequests();
    Teemo teemo;
    ASSERT_TRUE(teemo.setThreadCount(threads));
    const std::string target = Target("a-" + std::to_string(threads) + ".7z");
    Observed seen;
    const auto future = Start(teemo, server_->Url("/a.7z"), target, seen);
    EXPECT_EQ(future.get(), Result::SUCCESSED);
    EXPECT_EQ(Md5Of(target), md5);
    EXPECT_FALSE(Exists(Partial(target)));
    EXPECT_FALSE(Exists(Index(target)));
    EXPECT_EQ(teemo.state(), State::kStopped);

    const auto requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "HEAD");
    // Each planned segment is asked for once, and nothing else: no byte is fetched twice.
    const std::vector<std::int64_t> starts = DataRangeStarts(requests);
    std::vector<std::int64_t> planned;
    for (const SegmentProgress& p : PlanSegments(kSize, segments, 512 * 1024)) planned.push_back(p.start);
    // More segments than connections (as many as the size allows), or the one.
    EXPECT_TRUE(threads > 1 ? planned.size() > static_cast<size_t>(threads) : planned.size() == 1) << planned.size();
    EXPECT_EQ(std::multiset<std::int64_t>(starts.begin(), starts.end()),
              std::multiset<std::int64_t>(planned.begin(), planned.end()));
    // Every segment is guarded by the file's validator.
    for (const auto& r : requests) {
      if (r.method == "GET" && RangeStart(r) && r.headers.find("Range")->second != "bytes=0-0") {
        EXPECT_EQ(r.headers.count("If-Range"), 1u);
      }
    }

    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.results, std::vector<Result>{Result::SUCCESSED});
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back(), std::make_pair(kSize, kSize));
    // Every callback came on one thread, which is not the caller's.
    EXPECT_EQ(seen.threads.size(), 1u);
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
  }
}

// The server's faults: each still ends with the whole file, fetched the way the case says.
TEST_F(TeemoTest, FaultsOfTheServerStillGiveTheWholeFile) {
  struct Case {
    const char* name;
    devserver::FileFaults faults;
    std::function<void(const std::vector<devserver::LoggedRequest>&)> check;
  };
  devserver::FileFaults no_ranges, no_head, drops, stalls, errors;
  no_ranges.no_ranges = true;
  no_head.refuse_head = true;
  drops.drop_after = 300 * 1024;
  stalls.stall_after = 700 * 1024;
  stalls.stall_hold_ms = 3000;
  errors.fail_first = 3;
  const Case cases[] = {
      {"ranges ignored: a whole reply becomes the one stream", no_ranges,
       [](const auto& requests) {
         // The segments' first requests are answered whole; one of them is kept, nothing is retried.
         const auto starts = DataRangeStarts(requests);
         EXPECT_LE(starts.size(), 2u);
         EXPECT_EQ(std::set<std::int64_t>(starts.begin(), starts.end()).size(), starts.size());
       }},
      {"HEAD refused: the first byte is asked for", no_head,
       [](const auto& requests) {
         ASSERT_GE(requests.size(), 3u);
         EXPECT_EQ(requests[0].method, "HEAD");
         EXPECT_EQ(requests[1].method, "GET");
         EXPECT_EQ(requests[1].headers.find("Range")->second, "bytes=0-0");
         EXPECT_GE(DataRangeStarts(requests).size(), 2u);
       }},
      {"dropped connections: retried from their offsets", drops,
       [](const auto& requests) {
         const auto starts = DataRangeStarts(requests);
         EXPECT_GE(starts.size(), 8u);
         EXPECT_EQ(std::set<std::int64_t>(starts.begin(), starts.end()).size(), starts.size());  // nothing twice
       }},
      {"stalled connections: restarted", stalls,
       [](const auto& requests) { EXPECT_GE(DataRangeStarts(requests).size(), 4u); }},
      {"server errors first: probed again", errors, [](const auto&) {}},
  };
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTimings({{"stall_ms", c.faults.stall_after == devserver::FileFaults::kNever ? 3000 : 400}});
    const std::string md5 = WriteRandomFile(files_ / "f.7z", 2 * kMiB, ++seed);
    server_->SetFileFaults(c.faults);
    server_->ClearRequests();
    Teemo teemo;
    teemo.setThreadCount(2);
    const std::string target = Target("f.7z");
    Observed seen;
    EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen).get(), Result::SUCCESSED);
    EXPECT_EQ(Md5Of(target), md5);
    c.check(server_->Requests());
  }
}

TEST_F(TeemoTest, RequestsThatCannotSucceedEndWithTheirCause) {
  WriteRandomFile(files_ / "f.7z", 1000, 3);
  server_->Script("/loop", {devserver::Redirect(302, "/loop")});
  server_->Script("/elsewhere", {devserver::Redirect(302, "ftp://127.0.0.1/f.7z")});
  server_->Script("/moved", {devserver::Redirect(301, "/f.7z")});
  // No length and no ranges: one stream until the connection ends.
  devserver::Reply chunked = devserver::Status(200, std::string(300000, 'c'));
  chunked.chunked = true;
  server_->Script("/chunked", {chunked});
  struct Case {
    std::string url;
    Result expected;
  };
  const Case cases[] = {
      {server_->Url("/moved"), Result::SUCCESSED},
      {server_->Url("/chunked"), Result::SUCCESSED},
      {server_->Url("/missing.7z"), Result::FETCH_FILE_INFO_FAILED},
      {"https://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/f.7z", Result::FETCH_FILE_INFO_FAILED},
      {server_->Url("/loop"), Result::FETCH_FILE_INFO_FAILED},
      {server_->Url("/elsewhere"), Result::FETCH_FILE_INFO_FAILED},
      {"ftp://127.0.0.1/f.7z", Result::UNSUPPORTED_SCHEME},
      {"file:///etc/hostname", Result::UNSUPPORTED_SCHEME},
      {"not a url", Result::INVALID_URL},
  };
  for (const Case& c : cases) {
    Teemo teemo;
    Observed seen;
    const std::string target = Target("f.7z");
    EXPECT_EQ(Start(teemo, c.url, target, seen).get(), c.expected) << c.url;
    EXPECT_EQ(Exists(platform::WidenUtf8(target)), c.expected == Result::SUCCESSED) << c.url;
    if (c.url.ends_with("/chunked")) {
      EXPECT_EQ(platform::ReadFileBytes(platform::WidenUtf8(target)), std::string(300000, 'c'));
    }
  }
  Teemo teemo;
  Observed seen;
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), "relative\\f.7z", seen).get(), Result::INVALID_TARGET_PATH);
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), platform::NarrowUtf8(platform::WindowsPathOf(files_)), seen).get(),
            Result::TARGET_IS_FOLDER);

  // Without the test CA the server is not trusted.
  testsupport::UseSettings({{"teemo", {{"max_tries", 1}}}});
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), Target("f.7z"), seen).get(), Result::FETCH_FILE_INFO_FAILED);
}

// A fault on this machine's side is kept with its errno and the path it struck, for the caller to
// end the step on; a fault of the server or a good download leaves none.
TEST_F(TeemoTest, LocalFaultsAreKeptWithTheirCauseAndPath) {
  WriteRandomFile(files_ / "f.7z", 1000, 3);
  const fs::path blocker = testsupport::MakeTempDir("blocker") / "a-file";
  std::ofstream(blocker) << "in the way";
  const std::string under_file = platform::NarrowUtf8(platform::WindowsPathOf(blocker)) + "\\sub\\f.7z";
  const std::string too_long = platform::NarrowUtf8(platform::WindowsPathOf(testsupport::MakeTempDir("long"))) +
                               "\\" + std::string(300, 'n') + "\\f.7z";
  struct Case {
    std::string target;
    Result result;
    int error;
  };
  const Case cases[] = {{under_file, Result::CREATE_FOLDER_FAILED, ENOTDIR},
                        {too_long, Result::CREATE_FOLDER_FAILED, ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    Teemo teemo;
    Observed seen;
    EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), c.target, seen).get(), c.result);
    const auto fault = teemo.local_fault();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->error, c.error);
    EXPECT_EQ(fault->path, platform::HostPath(platform::PathParent(platform::WidenUtf8(c.target))).string());
  }
  Teemo teemo;
  Observed seen;
  EXPECT_EQ(Start(teemo, server_->Url("/missing.7z"), Target("m.7z"), seen).get(), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_FALSE(teemo.local_fault());
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), Target("f.7z"), seen).get(), Result::SUCCESSED);
  EXPECT_FALSE(teemo.local_fault());
}

// Servers that cannot give the file: each download ends within its bound with its cause, leaves no
// partial file or index behind and never a target spliced from two versions. A download given its
// listed size fails before any data request when the server announces another size, and is cut off
// at the size when the server sends more without announcing it; given a deadline, it ends there
// however it fares, also when every segment gains a byte now and then (no stall limit ever would).
TEST_F(TeemoTest, HostileServersEndWithinTheirBoundAndLeaveNothing) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 2 * kMiB, 20);
  // Ranges honoured, If-Range ignored: the probe and the first range see one version of the file,
  // every later range another. The handler keeps its own copy: a reply may outlive this test body.
  const auto versions = std::make_shared<const std::pair<std::string, std::string>>(
      platform::ReadFileBytes(platform::WindowsPathOf(files_ / "f.7z")).value_or(""), std::string(2 * kMiB, 'b'));
  server_->Handle("GET", "/ignores-if-range.7z", [versions](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    const std::int64_t first = range.empty() ? 0 : std::stoll(range.substr(6));
    const std::string& body = first == 0 ? versions->first : versions->second;
    res.set_header("ETag", first == 0 ? "\"a\"" : "\"b\"");
    res.set_header("Accept-Ranges", "bytes");
    const std::string rest = range.empty() ? std::string() : range.substr(range.find('-') + 1);
    const std::int64_t last = rest.empty() ? static_cast<std::int64_t>(body.size()) - 1 : std::stoll(rest);
    if (!range.empty()) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(body.size()));
    }
    res.set_content(body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)),
                    "application/octet-stream");
  });
  // Takes each request and answers none in time (the server's stop ends the wait).
  devserver::Reply late = devserver::Status(200, "late");
  late.delay_ms = 60000;
  server_->Script("/silent.7z", std::vector<devserver::Reply>(16, late));
  // No length and no ranges: one stream, which runs past the file's size.
  devserver::Reply longer = devserver::Status(200, std::string(4 * kMiB, 'l'));
  longer.chunked = true;
  server_->Script("/longer.7z", {longer});
  devserver::FileFaults short_stream, no_body, no_ranges, trickle, silent;
  short_stream.no_ranges = true;  // every try makes progress, then the connection ends early
  short_stream.drop_after = kMiB;
  no_body.drop_after = 0;
  no_ranges.no_ranges = true;
  trickle.trickle_ms = 100;
  silent.silent = true;
  constexpr std::int64_t kSize = 2 * kMiB;
  struct Case {
    const char* name;
    std::string url;
    devserver::FileFaults faults;
    Result expected;
    std::chrono::milliseconds bound;
    size_t most_gets;    // data requests, however much each of them got
    bool keeps_partial;  // kept for a later resume until the caller gives up on it
    std::int64_t listed = -1;
    std::chrono::milliseconds deadline{0};  // from the start; 0: none
  };
  const Case cases[] = {
      {"no ranges, short body", server_->Url("/f.7z"), short_stream, Result::CONNECTION_LOST, 10s, 5, false},
      {"headers, then never a byte", server_->Url("/f.7z"), no_body, Result::CONNECTION_LOST, 10s, 16, true},
      {"silent", server_->Url("/silent.7z"), {}, Result::FETCH_FILE_INFO_FAILED, 6s, 0, false},
      {"If-Range ignored, file changed", server_->Url("/ignores-if-range.7z"), {}, Result::REMOTE_FILE_CHANGED, 10s,
       8, false},
      {"announced larger than listed", server_->Url("/f.7z"), {}, Result::SIZE_MISMATCH, 2s, 0, false, kSize - 1},
      {"announced smaller than listed", server_->Url("/f.7z"), {}, Result::SIZE_MISMATCH, 2s, 0, false, kSize + 1},
      {"announced larger, no ranges", server_->Url("/f.7z"), no_ranges, Result::SIZE_MISMATCH, 2s, 0, false,
       kSize - 1},
      {"longer than listed, unannounced", server_->Url("/longer.7z"), {}, Result::SIZE_MISMATCH, 5s, 1, false, kSize},
      {"trickle past the deadline", server_->Url("/f.7z"), trickle, Result::TIMED_OUT, 4s, 16, true, kSize, 1500ms},
      {"silent past the deadline", server_->Url("/f.7z"), silent, Result::TIMED_OUT, 4s, 0, false, kSize, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTimings({{"stall_ms", 1000}, {"max_restarts", 3}, {"give_up_ms", 2500}});
    server_->SetFileFaults(c.faults);
    server_->ClearRequests();
    Teemo teemo;
    teemo.setThreadCount(2);
    const std::string target = Target("f.7z");
    Observed seen;
    const auto started = std::chrono::steady_clock::now();
    Limits limits{c.listed, std::nullopt};
    if (c.deadline.count() > 0) limits.deadline = started + c.deadline;
    EXPECT_EQ(Start(teemo, c.url, target, seen, limits).get(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound);
    EXPECT_FALSE(Exists(platform::WidenUtf8(target)));
    EXPECT_EQ(Exists(Partial(target)), c.keeps_partial);
    // Nothing past the listed size was written.
    if (c.listed >= 0) {
      EXPECT_LE(platform::FileSize(Partial(target)).value_or(0), static_cast<std::uint64_t>(c.listed));
    }
    RemovePartialDownload(target);
    EXPECT_FALSE(Exists(Partial(target)));
    EXPECT_FALSE(Exists(Index(target)));
    // Only this case's file: a request of the case before may be logged late on a loaded machine.
    const std::string path = c.url.substr(c.url.find('/', c.url.find("//") + 2));
    const auto requests = server_->Requests();
    EXPECT_LE(std::count_if(requests.begin(), requests.end(),
                            [&](const auto& r) {
                              return r.path == path && r.method == "GET" &&
                                     (!r.headers.contains("Range") || r.headers.find("Range")->second != "bytes=0-0");
                            }),
              static_cast<std::ptrdiff_t>(c.most_gets));
  }
  // With the size the list names, the file comes whole.
  server_->SetFileFaults({});
  Teemo teemo;
  Observed seen;
  const std::string target = Target("f.7z");
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen, {kSize, std::nullopt}).get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
}

// A slow customer's download completes within the deadline its size allows, while a server that
// trickles (a byte every 2 s) ends each attempt once a low-speed window has passed, as a stall:
// the attempts are the segment's restarts, not the deadline's hours.
TEST_F(TeemoTest, ASteadySlowServerCompletesAndATrickleEndsEachAttemptInItsWindow) {
  constexpr std::int64_t kSize = 48 * 1024;
  constexpr auto kWindow = std::chrono::seconds(2);
  const std::string md5 = WriteRandomFile(files_ / "f.7z", kSize, 31);
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"download_allowance_seconds", 1},
                              {"low_speed_seconds", kWindow.count()},
                              {"low_speed_bytes_per_second", 1024}}},
                            {"teemo", {{"stall_ms", 5000}, {"max_restarts", 1}, {"retry_backoff_ms", 20}}}});
  ServeAtRate(16 * 1024);
  {
    Teemo teemo;
    Observed seen;
    const std::string target = Target("f.7z");
    const Limits limits{kSize, std::chrono::steady_clock::now() + net::DownloadTimeAllowed(kSize)};
    EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen, limits).get(), Result::SUCCESSED);
    EXPECT_EQ(Md5Of(target), md5);
  }
  devserver::FileFaults trickle;
  trickle.trickle_ms = 2000;
  server_->SetFileFaults(trickle);
  server_->ClearRequests();
  Teemo teemo;
  Observed seen;
  const std::string target = Target("f.7z");
  const auto started = std::chrono::steady_clock::now();
  const Limits limits{kSize, started + net::DownloadTimeAllowed(kSize)};
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen, limits).get(), Result::STALLED);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto gets = DataRangeStarts(server_->Requests()).size();
  EXPECT_EQ(gets, 2u);  // the first attempt and its one restart
  EXPECT_GE(took, kWindow * 2 - std::chrono::milliseconds(300));
  EXPECT_LT(took, (kWindow + std::chrono::seconds(3)) * 2);
  RemovePartialDownload(target);
}

// Two downloads of one target: the second ends at once and the first is not disturbed.
TEST_F(TeemoTest, ASecondDownloadOfTheSameTargetLeavesTheFirstAlone) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 2 * kMiB, 21);
  ServeAtRate(2 * kMiB);
  const std::string target = Target("f.7z");
  Teemo first, second;
  first.setThreadCount(2);
  Observed seen_first, seen_second;
  const auto future = Start(first, server_->Url("/f.7z"), target, seen_first);
  WaitFor([&] { return seen_first.Downloaded() > 0; });
  EXPECT_EQ(Start(second, server_->Url("/f.7z"), target, seen_second).get(), Result::ALREADY_RUNNING);
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  EXPECT_FALSE(Exists(Partial(target)));
  // Once the first has ended, the partial file is free again.
  RemovePartialDownload(target);
  EXPECT_EQ(Md5Of(target), md5);
}

// A redirect from https to http is refused before anything is asked on the plain port.
TEST_F(TeemoTest, ARedirectToPlainHttpIsRefused) {
  WriteRandomFile(files_ / "f.7z", 1000, 22);
  devserver::DevServer plain(devserver::Options{.root = files_, .tls = false});
  ASSERT_TRUE(plain.ok());
  server_->Script("/down.7z", std::vector<devserver::Reply>(8, devserver::Redirect(302, plain.Url("/f.7z"))));
  Teemo teemo;
  Observed seen;
  const std::string target = Target("f.7z");
  EXPECT_EQ(Start(teemo, server_->Url("/down.7z"), target, seen).get(), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_FALSE(Exists(platform::WidenUtf8(target)));
}

// An empty file is downloaded at once, as an empty target.
TEST_F(TeemoTest, AnEmptyFileEndsAtOnce) {
  std::ofstream(files_ / "empty.7z").close();
  Teemo teemo;
  teemo.setThreadCount(4);
  Observed seen;
  const std::string target = Target("empty.7z");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(teemo, server_->Url("/empty.7z"), target, seen).get(), Result::SUCCESSED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not a stall's time-out
  EXPECT_EQ(platform::ReadFileBytes(platform::WidenUtf8(target)), std::string());
  EXPECT_FALSE(Exists(Partial(target)));
  EXPECT_FALSE(Exists(Index(target)));
}

// The user's side: once the file args[2] appears in its folder args[0], the folder changes places
// with a link to args[1] until the test's input ends; then it is put back.
const testsupport::ChildBody kSwapFolderAtFile("swap-folder-at-file", [](const std::vector<std::string>& args) {
  const std::string folder = args.at(0), link = folder + ".link";
  const int watch = inotify_init1(IN_CLOEXEC);
  if (::symlink(args.at(1).c_str(), link.c_str()) != 0 || watch < 0 ||
      inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    return false;
  }
  std::cout << "watching" << std::endl;
  alignas(inotify_event) char buffer[4096];
  for (bool seen = false; !seen;) {
    pollfd events{watch, POLLIN, 0};
    if (::poll(&events, 1, 60000) != 1) return false;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      seen = seen || (event->len > 0 && args.at(2) == event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  const auto exchange = [&] { return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
  if (!exchange()) return false;
  for (char c; ::read(STDIN_FILENO, &c, 1) > 0;) {
  }
  return exchange() && ::unlink(link.c_str()) == 0;
});

// Once the download's partial file is made, the user swaps its download folder for a link to a
// folder of the administrator's that holds files of the same names: nothing there is cut, moved or
// replaced, and the download ends with its file in the user's folder.
TEST_F(TeemoTest, ADownloadFolderSwappedForALinkKeepsTheDownloadInTheFolderItOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 256 * 1024, 31);
  ServeAtRate(256 * 1024);
  const std::wstring folder = platform::GetKnownFolder(platform::KnownFolder::Profile) + L"\\Downloads";
  ASSERT_TRUE(platform::CreateDirectories(folder));
  const std::string target = platform::NarrowUtf8(folder + L"\\f.7z");
  const std::string partial = platform::HostPath(Partial(target)).filename().string();
  const fs::path administrators = testsupport::MakeTempDir("administrators");
  ASSERT_EQ(::chmod(administrators.c_str(), 0700), 0);
  for (const std::string& name : {std::string("f.7z"), partial}) {
    std::ofstream(administrators / name) << "the administrator's own";
    ASSERT_EQ(::chmod((administrators / name).c_str(), 0600), 0);
  }
  auto user = testsupport::StartChildBody(/*de_elevated=*/true, kSwapFolderAtFile,
                                          {platform::HostPath(folder).string(), administrators.string(), partial});
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(testsupport::ReadLine(*user), "watching");
  Teemo teemo;
  teemo.setThreadCount(2);
  Observed seen;
  const Result result = Start(teemo, server_->Url("/f.7z"), target, seen).get();
  user->CloseInput();
  ASSERT_TRUE(user->Wait(30000));
  ASSERT_EQ(user->ExitCode(), 0u);
  for (const auto& entry : fs::directory_iterator(administrators)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0600) << entry.path();
    std::ifstream in(entry.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the administrator's own") << entry.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(administrators), fs::directory_iterator()), 2);
  EXPECT_EQ(result, Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
}

TEST_F(TeemoTest, AFailedDownloadLeavesAnExistingTargetAsItWas) {
  WriteRandomFile(files_ / "f.7z", 2 * kMiB, 4);
  devserver::FileFaults faults;
  faults.drop_after = 0;  // HEAD answers; no body byte ever comes
  server_->SetFileFaults(faults);
  const std::string target = Target("f.7z");
  std::ofstream(platform::HostPath(platform::WidenUtf8(target))) << "the old, whole file";
  Teemo teemo;
  teemo.setThreadCount(2);
  Observed seen;
  EXPECT_NE(Start(teemo, server_->Url("/f.7z"), target, seen).get(), Result::SUCCESSED);
  EXPECT_EQ(platform::ReadFileBytes(platform::WidenUtf8(target)), "the old, whole file");
}

TEST_F(TeemoTest, ThreadCountIsBoundedAndKeptWhileADownloadRuns) {
  WriteRandomFile(files_ / "f.7z", 2 * kMiB, 5);
  ServeAtRate(512 * 1024);
  Teemo teemo;
  EXPECT_EQ(teemo.threadCountForTesting(), 1);
  EXPECT_EQ(teemo.state(), State::kNone);
  for (int refused : {0, -1, 101}) EXPECT_FALSE(teemo.setThreadCount(refused)) << refused;
  EXPECT_TRUE(teemo.setThreadCount(100));
  EXPECT_TRUE(teemo.setThreadCount(2));
  Observed seen, second;
  const std::string target = Target("f.7z");
  const auto future = Start(teemo, server_->Url("/f.7z"), target, seen);
  EXPECT_FALSE(teemo.setThreadCount(3));
  EXPECT_EQ(teemo.threadCountForTesting(), 2);
  // A second start while the first runs is refused through its own result; the first goes on.
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), Target("g.7z"), second).get(), Result::ALREADY_RUNNING);
  EXPECT_EQ(teemo.state(), State::kRunning);
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_TRUE(teemo.setThreadCount(3));
  std::lock_guard lock(second.mutex);
  EXPECT_EQ(second.results, std::vector<Result>{Result::ALREADY_RUNNING});
}

// The time a download is held paused is not its own: its deadline moves on by that time.
TEST_F(TeemoTest, PauseHoldsTheTransfersAndKeepsReportingProgress) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 2 * kMiB, 6);
  ServeAtRate(1024 * 1024);
  Teemo teemo;
  teemo.setThreadCount(2);
  Observed seen;
  const std::string target = Target("f.7z");
  const auto deadline = std::chrono::steady_clock::now() + 2500ms;  // passed while the download is held
  const auto future = Start(teemo, server_->Url("/f.7z"), target, seen, {.deadline = deadline});
  WaitFor([&] { return seen.Downloaded() > 0; });
  std::thread([&] { teemo.pause(); }).join();
  EXPECT_EQ(teemo.state(), State::kPaused);
  std::this_thread::sleep_for(300ms);
  const std::int64_t held = seen.Downloaded();
  const size_t reports = seen.ProgressCount();
  const size_t speeds = seen.speeds.size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen.Downloaded(), held);
  EXPECT_GE(seen.ProgressCount(), reports + 2);  // every 50 ms, unchanged (a loaded machine drops some)
  EXPECT_EQ(seen.speeds.size(), speeds);          // no speed while paused
  EXPECT_LT(held, 2 * kMiB);
  std::this_thread::sleep_for(2500ms);
  std::thread([&] { teemo.resume(); }).join();
  EXPECT_EQ(teemo.state(), State::kRunning);
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  EXPECT_GE(teemo.deadline().value_or(deadline), deadline + 3s);
  // Pause and resume after the end change nothing.
  teemo.pause();
  teemo.resume();
  EXPECT_EQ(teemo.state(), State::kStopped);
}

// What a stall strategy does on the callback thread: pause, wait there, resume. The download goes
// on afterwards and ends whole.
TEST_F(TeemoTest, PauseAndResumeFromTheSpeedCallback) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 2 * kMiB, 13);
  ServeAtRate(1024 * 1024);
  Teemo teemo;
  teemo.setThreadCount(2);
  std::atomic<int> rounds{0};
  std::vector<State> seen_states;
  const std::string target = Target("f.7z");
  const auto future = teemo.start(
      server_->Url("/f.7z"), target, [](Result) {}, {},
      [&](std::int64_t) {
        if (rounds++ >= 2) return;
        teemo.pause();
        seen_states.push_back(teemo.state());
        std::this_thread::sleep_for(300ms);
        teemo.resume();
        seen_states.push_back(teemo.state());
      });
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  EXPECT_EQ(seen_states, (std::vector<State>{State::kPaused, State::kRunning, State::kPaused, State::kRunning}));
}

// A stop from another thread, or from inside a callback, ends with CANCELED; the next start of the
// same download resumes from the saved offsets, unless the file changed meanwhile.
TEST_F(TeemoTest, StopKeepsTheProgressForTheNextStart) {
  std::string md5 = WriteRandomFile(files_ / "f.7z", 4 * kMiB, 7);
  ServeAtRate(1024 * 1024);
  const std::string target = Target("f.7z");
  for (const bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "stop from the progress callback" : "stop from another thread");
    Teemo teemo;
    teemo.setThreadCount(4);
    Observed seen;
    std::atomic<bool> stopped{false};
    const auto future = teemo.start(
        server_->Url("/f.7z"), target,
        [&](Result r) {
          std::lock_guard lock(seen.mutex);
          seen.results.push_back(r);
        },
        [&](std::int64_t, std::int64_t downloaded) {
          if (from_callback && downloaded > kMiB / 2 && !stopped.exchange(true)) teemo.stop();
          std::lock_guard lock(seen.mutex);
          seen.progress.emplace_back(0, downloaded);
        });
    if (!from_callback) {
      WaitFor([&] { return seen.Downloaded() > kMiB / 2; });
      std::thread([&] { teemo.stop(); }).join();
    }
    EXPECT_EQ(future.get(), Result::CANCELED);
    EXPECT_EQ(teemo.state(), State::kStopped);
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.results, std::vector<Result>{Result::CANCELED});
    }
    EXPECT_FALSE(Exists(platform::WidenUtf8(target)));
    ASSERT_TRUE(Exists(Partial(target)));
    const auto index = ParseDownloadIndex(platform::ReadFileBytes(Index(target)).value_or(""));
    ASSERT_TRUE(index);
    EXPECT_GT(index->ReceivedForTesting(), 0);
  }

  // Resumed: every range starts where the saved progress ended, never before.
  const auto saved = ParseDownloadIndex(*platform::ReadFileBytes(Index(target)));
  server_->SetFileFaults({});
  server_->ClearRequests();
  {
    Teemo teemo;
    teemo.setThreadCount(4);
    Observed seen;
    EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen).get(), Result::SUCCESSED);
    EXPECT_EQ(Md5Of(target), md5);
    // Once the size is known, progress starts from what was saved.
    for (const auto& [total, downloaded] : seen.progress) {
      if (total > 0) {
        EXPECT_GE(downloaded, saved->ReceivedForTesting());
      }
    }
    ExpectOnlyUnsavedRanges(*saved, DataRangeStarts(server_->Requests()));
  }

  // A changed file (new validator) starts over, from the first byte.
  ServeAtRate(1024 * 1024);
  {
    Teemo teemo;
    teemo.setThreadCount(4);
    Observed seen;
    const auto future = Start(teemo, server_->Url("/f.7z"), target, seen);
    WaitFor([&] { return seen.Downloaded() > kMiB / 2; });
    teemo.stop();
    EXPECT_EQ(future.get(), Result::CANCELED);
  }
  md5 = WriteRandomFile(files_ / "f.7z", 4 * kMiB, 8);
  fs::last_write_time(files_ / "f.7z", fs::file_time_type::clock::now() + 10s);
  server_->SetFileFaults({});
  server_->ClearRequests();
  Teemo teemo;
  teemo.setThreadCount(4);
  Observed seen;
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen).get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  const auto starts = DataRangeStarts(server_->Requests());
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 0), 1);
}

// The file is replaced on the server while the download runs: the requests after that carry the
// old validator, get the whole new file, and that becomes the one stream; no mix of versions.
TEST_F(TeemoTest, AFileReplacedMidwayIsTakenWholeFromItsNewVersion) {
  WriteRandomFile(files_ / "f.7z", 4 * kMiB, 9);
  ServeAtRate(1024 * 1024);
  Teemo teemo;
  teemo.setThreadCount(4);
  Observed seen;
  const std::string target = Target("f.7z");
  const auto future = Start(teemo, server_->Url("/f.7z"), target, seen);
  WaitFor([&] { return seen.Downloaded() > kMiB / 2; });
  teemo.pause();
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 3 * kMiB, 10);
  fs::last_write_time(files_ / "f.7z", fs::file_time_type::clock::now() + 10s);
  server_->SetFileFaults({});
  teemo.resume();
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  EXPECT_FALSE(Exists(Index(target)));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.progress.back(), std::make_pair(3 * kMiB, 3 * kMiB));
}

TEST_F(TeemoTest, DestructionStopsTheDownloadAndDeliversItsResult) {
  WriteRandomFile(files_ / "f.7z", 2 * kMiB, 11);
  ServeAtRate(256 * 1024);
  Observed seen;
  std::shared_future<Result> future;
  {
    Teemo teemo;
    future = Start(teemo, server_->Url("/f.7z"), Target("f.7z"), seen);
    WaitFor([&] { return seen.Downloaded() > 0; });
  }
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.results, std::vector<Result>{Result::CANCELED});
}

// The fetch program killed in the middle of a download: the next run asks only for what the index
// did not yet hold, and the file comes out whole.
TEST_F(TeemoTest, AKilledFetchResumesFromItsIndex) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", 4 * kMiB, 12);
  ServeAtRate(512 * 1024);
  const std::string target = Target("f.7z");
  auto run = [&] {
    platform::StartOptions options;
    options.command_line = L"\"" + platform::WindowsPathOf(TEEMO_FETCH_BINARY) + L"\" --threads 4 " +
                           platform::WidenUtf8(server_->Url("/f.7z")) + L" \"" + platform::WidenUtf8(target) + L"\"";
    options.capture_output = true;
    platform::StartResult started = platform::StartProcess(options);
    EXPECT_TRUE(started.process) << started.error;
    return std::move(*started.process);
  };
  platform::Process first = run();
  std::optional<DownloadIndex> saved;
  WaitFor([&] {
    saved = ParseDownloadIndex(platform::ReadFileBytes(Index(target)).value_or(""));
    return saved && saved->ReceivedForTesting() > 3 * kMiB / 2;
  });
  first.Terminate(9);
  ASSERT_TRUE(first.Wait(5000));
  EXPECT_FALSE(Exists(platform::WidenUtf8(target)));
  saved = ParseDownloadIndex(*platform::ReadFileBytes(Index(target)));
  ASSERT_TRUE(saved);
  ASSERT_LT(saved->ReceivedForTesting(), 4 * kMiB);

  server_->SetFileFaults({});
  server_->ClearRequests();
  platform::Process second = run();
  ASSERT_TRUE(second.Wait(30000));
  EXPECT_EQ(second.ExitCode(), 0u);
  EXPECT_EQ(Md5Of(target), md5);
  const auto starts = DataRangeStarts(server_->Requests());
  EXPECT_FALSE(starts.empty());
  for (const SegmentProgress& s : saved->segments) {
    if (s.received < s.end - s.start) {
      EXPECT_EQ(std::count(starts.begin(), starts.end(), s.start + s.received), 1) << s.start;
    }
  }
  ExpectOnlyUnsavedRanges(*saved, starts);
}

// What a process killed while saving a download's index left beside it goes with the next download
// of the same target; nothing else is touched.
TEST_F(TeemoTest, TheNextDownloadRemovesWhatAKilledIndexSaveLeft) {
  const std::string md5 = WriteRandomFile(files_ / "f.7z", kMiB, 32);
  const std::string target = Target("f.7z");
  const fs::path folder = platform::HostPath(platform::WidenUtf8(target)).parent_path();
  const std::vector<std::string> left = {".f.7z.efdindex.0123456789abcdef.tmp", ".f.7z.efdindex.fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {".g.7z.efdindex.0123456789abcdef.tmp", "f.7z.efdindex.0123456789abcdef.tmp",
                                         ".f.7z.efdindex.not-a-hex-suffix.tmp", ".f.7z.0123456789abcdef.tmp"};
  for (const auto& name : left) std::ofstream(folder / name).close();
  for (const auto& name : kept) std::ofstream(folder / name) << "kept";
  Teemo teemo;
  Observed seen;
  EXPECT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen).get(), Result::SUCCESSED);
  EXPECT_EQ(Md5Of(target), md5);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

// The digest taken while the file is written is the target's MD5, read through a descriptor of the
// target: for segments landing out of order, for a download resumed from what a stopped one left,
// and none for a file that started over as one stream. Only asked for, and only once.
TEST_F(TeemoTest, TheDigestTakenWhileWritingIsTheTargetsMd5) {
  constexpr std::int64_t kSize = 6 * kMiB + 321;
  std::string md5 = WriteRandomFile(files_ / "f.7z", kSize, 33);
  const Limits digest{kSize, std::nullopt, /*digest=*/true};
  const auto expect_digest = [&](Teemo& teemo, const std::string& target) {
    std::optional<WrittenDigest> taken = teemo.takeDigest();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->md5, md5);
    EXPECT_EQ(base::Md5HexOfDescriptor(taken->file.get(), [] { return true; }), md5);
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(taken->file.get(), &held), 0);
    ASSERT_EQ(::stat(platform::HostPath(platform::WidenUtf8(target)).c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(::write(taken->file.get(), "x", 1), -1) << "the descriptor handed over is read-only";
    EXPECT_FALSE(teemo.takeDigest().has_value());
  };
  {
    SCOPED_TRACE("eight connections");
    Teemo teemo;
    teemo.setThreadCount(8);
    Observed seen;
    const std::string target = Target("segments.7z");
    ASSERT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen, digest).get(), Result::SUCCESSED);
    expect_digest(teemo, target);
    ASSERT_EQ(Start(teemo, server_->Url("/f.7z"), Target("undigested.7z"), seen).get(), Result::SUCCESSED);
    EXPECT_FALSE(teemo.takeDigest().has_value());
  }
  {
    SCOPED_TRACE("resumed");
    const std::string target = Target("resumed.7z");
    ServeAtRate(2 * kMiB);
    {
      Teemo teemo;
      teemo.setThreadCount(4);
      Observed seen;
      const auto future = Start(teemo, server_->Url("/f.7z"), target, seen, digest);
      WaitFor([&] { return seen.Downloaded() > kMiB; });
      teemo.stop();
      ASSERT_EQ(future.get(), Result::CANCELED);
      EXPECT_FALSE(teemo.takeDigest().has_value());
    }
    server_->SetFileFaults({});
    Teemo teemo;
    teemo.setThreadCount(4);
    Observed seen;
    ASSERT_EQ(Start(teemo, server_->Url("/f.7z"), target, seen, digest).get(), Result::SUCCESSED);
    expect_digest(teemo, target);
  }
  {
    SCOPED_TRACE("replaced midway");
    ServeAtRate(2 * kMiB);
    Teemo teemo;
    teemo.setThreadCount(4);
    Observed seen;
    const std::string target = Target("replaced.7z");
    const Limits unsized{-1, std::nullopt, /*digest=*/true};
    const auto future = Start(teemo, server_->Url("/f.7z"), target, seen, unsized);
    WaitFor([&] { return seen.Downloaded() > kMiB / 2; });
    teemo.pause();
    md5 = WriteRandomFile(files_ / "f.7z", 3 * kMiB, 34);
    fs::last_write_time(files_ / "f.7z", fs::file_time_type::clock::now() + 10s);
    server_->SetFileFaults({});
    teemo.resume();
    ASSERT_EQ(future.get(), Result::SUCCESSED);
    ASSERT_EQ(Md5Of(target), md5);
    // The bytes hashed so far were written again: the caller hashes the file after its download.
    EXPECT_FALSE(teemo.takeDigest().has_value());
  }
}

}  // namespace
}  // namespace teemo
