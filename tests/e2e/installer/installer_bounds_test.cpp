// Every run ends by itself, with its code: a back end that is silent, trickles, sends a huge body, a
// body shorter than it announces or one cut midway, on each server API, the component download, the
// self-update download and the fallback stack's request, holds the installer no longer than its
// settings allow and never swells it; a black-holed server costs no more than the connect limits;
// a stop from outside ends the run at once, wherever it waits on a server.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"
#include "net/api/installer_update.h"
#include "net/net_settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/resident_memory.h"
#include "tests/support/sandbox_env.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
#include "tools/fake-store/fake_store_process.h"

namespace {

using namespace installer::testing;
using std::chrono::seconds;

constexpr std::int64_t kMiB = 1 << 20;

// Small limits, so that each case ends in seconds. A healthy component still downloads well
// within its allowance on a loaded machine.
constexpr int kStallSeconds = 1;
constexpr int kRequestDeadlineSeconds = 2;
constexpr int kConnectSeconds = 1;
constexpr int kListTries = 2;
constexpr int kDownloadAllowanceSeconds = 4;
constexpr std::int64_t kDownloadFloorBytesPerSecond = 128 * kMiB;
// What the run needs besides the faulty phase (start-up, the healthy requests, extraction, the
// setup programs, shut-down), with room for a sanitizer build on a busy machine.
constexpr auto kRestOfRun = seconds(45);
// The run's own memory besides a reply held up to its cap.
constexpr long kOwnMemoryKiB = 64 * 1024;

enum class Target { kPolicy, kComponentList, kAppDetail, kListFallback, kComponent, kSelfUpdate };
enum class Fault { kSilent, kTrickle, kHugeBody, kShortBody, kCutBody };

struct Case {
  Target target;
  Fault fault;
};

std::string TargetName(Target t) {
  switch (t) {
    case Target::kPolicy: return "Policy";
    case Target::kComponentList: return "ComponentList";
    case Target::kAppDetail: return "AppDetail";
    case Target::kListFallback: return "ListFallback";
    case Target::kComponent: return "ComponentDownload";
    case Target::kSelfUpdate: return "SelfUpdateDownload";
  }
  return {};
}

std::string FaultName(Fault f) {
  switch (f) {
    case Fault::kSilent: return "Silent";
    case Fault::kTrickle: return "Trickle";
    case Fault::kHugeBody: return "HugeBody";
    case Fault::kShortBody: return "ShortBody";
    case Fault::kCutBody: return "CutBody";
  }
  return {};
}

// The devserver script of one case.
json FaultScript(const Case& c) {
  json fault;
  switch (c.fault) {
    case Fault::kSilent: fault = {{"silent", true}}; break;
    case Fault::kTrickle: fault = {{"trickle_seconds", 1}}; break;
    // Past the reply cap; past a component's listed size; past the most an installer may be.
    case Fault::kHugeBody:
      fault = {{"body_mib", c.target == Target::kSelfUpdate ? 600 : c.target == Target::kComponent ? 4 : 64}};
      break;
    case Fault::kShortBody: fault = {{"short_body", true}}; break;
    case Fault::kCutBody: fault = {{"cut_body", true}}; break;
  }
  switch (c.target) {
    case Target::kPolicy: fault["apis"] = {"policy"}; return fault;
    case Target::kComponentList: fault["apis"] = {"client_update"}; return fault;
    case Target::kAppDetail: fault["apis"] = {"app_detail"}; return fault;
    // The first stack's tries of every API fail plainly: the fault meets the second stack's request.
    case Target::kListFallback:
      fault["apis"] = {"client_update"};
      fault["fail_first"] = kListTries;
      return fault;
    case Target::kComponent:
      fault["only_under"] = "/components/";
      return {{"files", fault}};
    case Target::kSelfUpdate:
      fault["only_under"] = "/installer/";
      return {{"need_update", true}, {"files", fault}};
  }
  return {};
}

// The run goes on without a policy, an application detail or a newer installer; without the list it
// fails with 1, without an archive with 2.
int ExpectedCode(Target t) {
  switch (t) {
    case Target::kComponentList:
    case Target::kListFallback: return 1;
    case Target::kComponent: return 2;
    default: return 0;
  }
}

// The longest the faulty phase may take by the settings.
seconds PhaseBound(Target t) {
  const seconds request(kRequestDeadlineSeconds);
  const auto download = [](std::uint64_t most) {
    return seconds(kDownloadAllowanceSeconds) + seconds(most / kDownloadFloorBytesPerSecond + 1);
  };
  switch (t) {
    case Target::kPolicy: return 2 * request;  // the first stack, then the second
    case Target::kComponentList: return kListTries * request + request;
    case Target::kAppDetail: return seconds(2) + request;  // the first stack's own 2 s, then the second
    case Target::kListFallback: return request;
    case Target::kComponent: return 2 * download(kMiB);  // the segmented download, then the fallback
    case Target::kSelfUpdate: return 2 * download(net::kMaxInstallerBytes);
  }
  return {};
}

// A newer installer for the policy to name, among the devserver's files below `dir`.
void ServeANewerInstaller(const fs::path& dir) {
  fs::create_directories(dir / "server" / "installer");
  std::ofstream(dir / "server" / "installer" / "KestrunInstaller.exe", std::ios::binary) << std::string(256 * 1024, 'i');
}

class InstallerBoundsTest : public InstallerProcessTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    ServeANewerInstaller(dir_);
    settings_["net"].update({{"stall_seconds", kStallSeconds},
                             {"request_deadline_seconds", kRequestDeadlineSeconds},
                             {"connect_seconds", kConnectSeconds},
                             {"download_stall_seconds", kStallSeconds},
                             {"download_allowance_seconds", kDownloadAllowanceSeconds},
                             {"download_floor_bytes_per_second", kDownloadFloorBytesPerSecond}});
    // A trickle of one byte a second never stalls a segment: only the deadline ends it.
    settings_["teemo"] = {{"stall_ms", 1500}, {"retry_backoff_ms", 100}, {"retry_backoff_max_ms", 200}};
    settings_["server_api"] = {{"client_update_tries", kListTries}, {"client_update_retry_delay_ms", 0}};
    // The product's own pause between download attempts: the download's deadline bounds them.
    settings_.erase("engine");
    testsupport::UseSettings(settings_);
  }

  // The files of a folder with their sizes (not those of the folders in it).
  static std::vector<std::pair<fs::path, std::uintmax_t>> FilesIn(const std::wstring& folder) {
    std::vector<std::pair<fs::path, std::uintmax_t>> files;
    std::error_code ec;
    for (fs::directory_iterator it(platform::HostPath(folder), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) files.emplace_back(it->path(), it->file_size());
    return files;
  }
};

TEST_P(InstallerBoundsTest, TheRunEndsByItselfWithinItsBoundsAndItsCode) {
  const Case c = GetParam();
  UseApiScript(FaultScript(c));
  const seconds bound = PhaseBound(c.target) + kRestOfRun;
  auto run = StartInstaller(SilentChannel());
  ASSERT_TRUE(run->started());
  const auto started = Clock::now();
  const int code = run->Wait({}, bound + seconds(30));
  const auto took = Clock::now() - started;
  const std::string log = LastRunLog();

  // Never a signal: the installer's own code.
  EXPECT_EQ(code, ExpectedCode(c.target)) << log;
  EXPECT_LT(took, bound) << log;
  const long cap_kib = static_cast<long>(net::NetSettings{}.max_reply_bytes / 1024);
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(run->peak_kib(), cap_kib + kOwnMemoryKiB);
  }

  // Nothing larger than what the list names is left, and a failed download leaves nothing under
  // the archive's name.
  std::uintmax_t largest_listed = 0;
  for (const auto& entry : fs::directory_iterator(components_))
    if (entry.path().extension() == ".7z") largest_listed = std::max(largest_listed, entry.file_size());
  const std::wstring downloads = L"C:\\Program Files\\Corvane\\KestrunData\\Component";
  // The download folder holds the archives and what stands for them while they download (the
  // components' folders beside them hold what they unpacked).
  for (const auto& [path, size] : FilesIn(downloads)) EXPECT_LE(size, largest_listed) << path;
  if (c.target == Target::kComponent) {
    EXPECT_FALSE(platform::PathExists(downloads + L"\\KestrunStore.7z"));
  }
  // A body past its bound is refused early: what the server got to send stays near the bound, not
  // the body's size.
  if (c.fault == Fault::kHugeBody && (c.target == Target::kComponent || c.target == Target::kSelfUpdate)) {
    EXPECT_LT(server_->BytesServed(), std::uint64_t{32} << 20);
  }
  const std::uintmax_t installer_size = fs::file_size(dir_ / "server" / "installer" / "KestrunInstaller.exe");
  const std::wstring newer = app::GetTempSubfolder(app::TempFolderId::kRoot) + L"install_update";
  for (const auto& folder : platform::ListDirectory(newer)) {
    for (const auto& [path, size] : FilesIn(newer + L"\\" + folder)) {
      EXPECT_LE(size, installer_size) << path;
      // The newer installer never came whole: nothing stands under its name.
      EXPECT_NE(path.filename(), "KestrunInstaller.exe") << path;
    }
  }
  if (c.target == Target::kSelfUpdate) {
    EXPECT_NE(log.find("need self update but download installer failed. continue myself"), std::string::npos) << log;
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Target t : {Target::kPolicy, Target::kComponentList, Target::kAppDetail, Target::kListFallback,
                         Target::kComponent, Target::kSelfUpdate})
    for (const Fault f : {Fault::kSilent, Fault::kTrickle, Fault::kHugeBody, Fault::kShortBody, Fault::kCutBody})
      cases.push_back({t, f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, InstallerBoundsTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return TargetName(info.param.target) + "_" + FaultName(info.param.fault);
                         });

// A trailer that declares a 100 MB configuration is refused before a byte of it is read, and no
// text of the run (a long option value here) makes a log line longer than its bound.
TEST_F(InstallerProcessTest, AHugeTrailerIsRefusedUnreadAndEveryLogLineIsBounded) {
  // Sealing and refusing 100 MB takes minutes under the sanitizers, and what the refusal saves is
  // shown by resident memory, which only the plain build measures (the log bound: LoggerTest).
  if (!testsupport::kResidentSizeIsOurs) GTEST_SKIP() << "run in the plain build";
  json channel = SilentChannel();
  channel["display_name"] = std::string(100 * kMiB, 'n');
  const std::string trace(100 * 1024, 's');
  auto run = std::make_unique<ChildRun>(SealUnchecked(channel),
                                        std::vector<std::string>{"--mode", "2", "--from-source",
                                                                 json{{"source_trace", trace}}.dump()},
                                        dir_ / "stderr.txt");
  ASSERT_TRUE(run->started());
  const int code = run->Wait();
  const std::string log = WholeLog();
  EXPECT_EQ(code, 0) << LastRunLog();
  EXPECT_NE(log.find("the trailer's length is over the bound of 1 MiB"), std::string::npos);
  EXPECT_LT(log.size(), 1u << 20);
  std::istringstream lines(log);
  std::size_t cut = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 4096u) << line.substr(0, 200);
    if (line.ends_with(" bytes)")) ++cut;
  }
  // The command line, the option as given and the configuration it made, cut; the configuration
  // logged once.
  EXPECT_GE(cut, 3u);
  EXPECT_EQ(Occurrences(log, "install source after merge: "), 1u);
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(run->peak_kib(), 100 * 1024);
  }
}

// A server that takes the connection and never answers TLS costs each request no more than the
// connect limit, however long the other limits are.
TEST_F(InstallerProcessTest, ABlackHoledServerEndsTheSilentInstallWithinTheConnectLimits) {
  const devserver::BlackHole black_hole;
  ASSERT_NE(black_hole.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(black_hole.port());
  settings_["net"].update({{"production_host", host}, {"test_host", host}, {"connect_seconds", kConnectSeconds}});
  settings_["server_api"] = {{"client_update_tries", kListTries}, {"client_update_retry_delay_ms", 0}};
  testsupport::UseSettings(settings_);
  // The application detail: the first stack's own 2 s, then three tries of the second; the policy
  // and the list: one and two tries of the first, three of the second; each try a connect limit.
  const seconds bound = seconds(2) + seconds((3 + 1 + 3 + kListTries + 3) * kConnectSeconds) + kRestOfRun;
  const auto started = Clock::now();
  const int code = StartInstaller(SilentChannel())->Wait({}, bound + seconds(60));
  EXPECT_EQ(code, 1) << LastRunLog();
  EXPECT_LT(Clock::now() - started, bound) << LastRunLog();
}

// A stop from outside while the installer waits on a server request or a download ends that wait
// and the run at once, with the cancelled code: no other try, no other stack, no failure code in
// its place. The wait is one that only the stop can end: a silent API, or an archive served slowly.
enum class StopPoint {
  kAppDetail,           // start-up
  kPolicy,              // the self-update check
  kComponentList,       // the first stack's list request
  kListFallback,        // the second stack's list request, after the first stack's tries failed
  kComponent,           // the segmented download
  kComponentFallback,   // the second stack's download, after the segmented one failed
  kSelfUpdate,          // the first stack's download of a newer installer
  kSelfUpdateFallback,  // the second stack's
  kListRetryPause,      // the pause between the list's tries
  kListRetryPauseStore, // the same, stopped by the store
};

std::string StopPointName(StopPoint p) {
  switch (p) {
    case StopPoint::kAppDetail: return "AppDetail";
    case StopPoint::kPolicy: return "Policy";
    case StopPoint::kComponentList: return "ComponentList";
    case StopPoint::kListFallback: return "ListFallback";
    case StopPoint::kComponent: return "ComponentDownload";
    case StopPoint::kComponentFallback: return "ComponentFallbackDownload";
    case StopPoint::kSelfUpdate: return "SelfUpdateDownload";
    case StopPoint::kSelfUpdateFallback: return "SelfUpdateFallbackDownload";
    case StopPoint::kListRetryPause: return "ListRetryPause";
    case StopPoint::kListRetryPauseStore: return "ListRetryPauseByTheStore";
  }
  return {};
}

void PrintTo(StopPoint p, std::ostream* out) { *out << StopPointName(p); }

// The second stack names itself; the first sends no User-Agent.
bool BySecondStack(const devserver::LoggedRequest& request) { return request.headers.count("User-Agent") != 0; }

class StopDuringWaitTest : public InstallerProcessTest, public ::testing::WithParamInterface<StopPoint> {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    ServeANewerInstaller(dir_);
    // A failing first stack hands over to the second within seconds; the waits the stop must
    // end are far longer than the test's bound.
    settings_["net"].update({{"download_allowance_seconds", 3}, {"download_floor_bytes_per_second", 128 * kMiB}});
    settings_["teemo"] = {{"retry_backoff_ms", 50}, {"retry_backoff_max_ms", 100}};
    settings_["server_api"] = {{"client_update_tries", kListTries}, {"client_update_retry_delay_ms", 0}};
    testsupport::UseSettings(settings_);
  }

  // The script and the file faults of the point, and the request the run then waits on.
  std::function<bool(const devserver::LoggedRequest&)> Arrange(StopPoint point) {
    const auto on = [](std::string path, bool second) {
      return [path, second](const devserver::LoggedRequest& r) {
        return r.path.rfind(path, 0) == 0 && BySecondStack(r) == second;
      };
    };
    devserver::FileFaults slow;
    slow.bytes_per_second = 4096;
    switch (point) {
      case StopPoint::kAppDetail:
        UseApiScript({{"silent", true}, {"apis", {"app_detail"}}});
        return on("/pc_lmr_client/daruv_get_app_detail", false);
      case StopPoint::kPolicy:
        UseApiScript({{"silent", true}, {"apis", {"policy"}}});
        return on("/pc_lmr/daruv_get_downloader_policy", false);
      case StopPoint::kComponentList:
        UseApiScript({{"silent", true}, {"apis", {"client_update"}}});
        return on("/v3/daruv_client_update", false);
      case StopPoint::kListFallback:
        UseApiScript({{"silent", true}, {"apis", {"client_update"}}, {"fail_first", kListTries}});
        return on("/v3/daruv_client_update", true);
      case StopPoint::kComponent:
        slow.only_under = "/components/";
        server_->SetFileFaults(slow);
        return [](const devserver::LoggedRequest& r) {
          const auto range = r.headers.find("Range");
          return r.path.rfind("/components/", 0) == 0 && range != r.headers.end() && range->second != "bytes=0-0";
        };
      case StopPoint::kComponentFallback:
        slow.only_under = "/components/";
        slow.fail_anonymous = true;
        server_->SetFileFaults(slow);
        return on("/components/", true);
      case StopPoint::kListRetryPause:
      case StopPoint::kListRetryPauseStore:
        // The first try fails and the next waits far beyond the test.
        settings_["server_api"]["client_update_retry_delay_ms"] = 600000;
        testsupport::UseSettings(settings_);
        UseApiScript({{"fail_first", 1}, {"apis", {"client_update"}}});
        return on("/v3/daruv_client_update", false);
      case StopPoint::kSelfUpdate:
      case StopPoint::kSelfUpdateFallback:
        UseApiScript({{"need_update", true}});
        slow.only_under = "/installer/";
        slow.fail_anonymous = point == StopPoint::kSelfUpdateFallback;
        server_->SetFileFaults(slow);
        if (point == StopPoint::kSelfUpdateFallback) return on("/installer/", true);
        // The transfer itself, not the probe before it: one connection, as the file is one segment.
        return [](const devserver::LoggedRequest& r) {
          const auto range = r.headers.find("Range");
          return r.path.rfind("/installer/", 0) == 0 && !BySecondStack(r) && r.method != "HEAD" &&
                 (range == r.headers.end() || range->second != "bytes=0-0");
        };
    }
    return {};
  }
};

TEST_P(StopDuringWaitTest, TheRunEndsAtOnceAsCancelledAndTriesNothingMore) {
  const auto waits_on = Arrange(GetParam());
  const bool in_pause = GetParam() == StopPoint::kListRetryPause || GetParam() == StopPoint::kListRetryPauseStore;
  const bool segmented = GetParam() == StopPoint::kComponent;
  std::optional<fakestore::FakeStoreProcess> store;
  if (GetParam() == StopPoint::kListRetryPauseStore) {
    store.emplace(fakestore::FakeStoreOptions{ipc::kAppStore, json::object(), false, ""});
    ASSERT_TRUE(store->ready());
  }
  auto run = StartInstaller(SilentChannel());
  ASSERT_TRUE(run->started());
  const auto asked = [&] {
    for (const auto& request : server_->Requests())
      if (waits_on(request)) return true;
    return false;
  };
  const auto deadline = Clock::now() + seconds(60);
  while (run->Running() && Clock::now() < deadline && !asked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(run->Running()) << LastRunLog();
  ASSERT_TRUE(asked()) << LastRunLog();
  if (in_pause) {
    // The failed try is logged before the pause begins.
    while (run->Running() && Clock::now() < deadline &&
           LastRunLog().find("update api request, http code: 500") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(LastRunLog().find("update api request, http code: 500"), std::string::npos) << LastRunLog();
  }
  // Otherwise the server's record of the request is the event: it never answers, so the run is
  // in its wait for the reply.
  const std::size_t requests_before = server_->Requests().size();
  const auto stopped = Clock::now();
  if (store) {
    store->Command({{"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgInstallCtrl}, {"data", {{"code", 2}}}, {"uac", true}}}});
    const auto sent = store->WaitFor("sent");
    EXPECT_TRUE(sent && (*sent)["ok"] == true);
  } else {
    run->Signal(SIGTERM);
  }
  const int code = run->Wait({}, seconds(30));
  const auto took = Clock::now() - stopped;
  const std::string log = LastRunLog();
  EXPECT_EQ(code, 102) << log;
  EXPECT_LT(took, seconds(15)) << log;
  EXPECT_NE(log.find(store ? "[user-ctrl] stop" : "stop requested (signal 15)"), std::string::npos) << log;
  // A stop during the self-update's request or download ends the run before its own steps begin.
  if (GetParam() == StopPoint::kPolicy || GetParam() == StopPoint::kSelfUpdate ||
      GetParam() == StopPoint::kSelfUpdateFallback) {
    EXPECT_EQ(log.find("NotifyStart"), std::string::npos) << log;
  }
  // Nothing more reached the server: no other try, no other stack. A download of several segments
  // opens its connections together and the server may log some of them after the stop: those are
  // the attempt under way (a segment of the same file by the first stack, a range not asked before),
  // not another try.
  const auto requests = server_->Requests();
  std::set<std::string> ranges_asked;
  std::string segmented_path;
  for (std::size_t i = 0; i < requests_before; ++i) {
    if (const auto range = requests[i].headers.find("Range"); range != requests[i].headers.end()) {
      ranges_asked.insert(requests[i].path + " " + range->second);
    }
    if (waits_on(requests[i]) && segmented_path.empty()) segmented_path = requests[i].path;
  }
  const auto same_attempt = [&](const devserver::LoggedRequest& r) {
    const auto range = r.headers.find("Range");
    return segmented && r.path == segmented_path && r.method == "GET" && !BySecondStack(r) &&
           range != r.headers.end() && range->second != "bytes=0-0" &&
           ranges_asked.insert(r.path + " " + range->second).second;
  };
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    if (same_attempt(requests[i])) continue;
    ADD_FAILURE() << "after the stop: " << requests[i].method << " " << requests[i].path
                  << (BySecondStack(requests[i]) ? " (second stack)" : " (first stack)");
  }
}

INSTANTIATE_TEST_SUITE_P(EachWait, StopDuringWaitTest,
                         ::testing::Values(StopPoint::kAppDetail, StopPoint::kPolicy, StopPoint::kComponentList,
                                           StopPoint::kListFallback, StopPoint::kComponent,
                                           StopPoint::kComponentFallback, StopPoint::kSelfUpdate,
                                           StopPoint::kSelfUpdateFallback, StopPoint::kListRetryPause,
                                           StopPoint::kListRetryPauseStore),
                         [](const ::testing::TestParamInfo<StopPoint>& info) { return StopPointName(info.param); });

}  // namespace
