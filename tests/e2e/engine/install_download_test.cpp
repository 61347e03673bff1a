// The download stage against the devserver serving the fixture channel's real archives, on a short
// clock: archives already present, downloads, faults, the fallback stack, pause and cancel.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/md5.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "ipc/ipc_context.h"
#include "net/event_reporter.h"
#include "net/http_stack.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tools/devserver/devserver.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using net::data::Component;
using namespace std::chrono_literals;

class DownloadInstall : public Install {
 public:
  using Install::CheckComponentCache;
  using Install::DownloadStage;
  using Install::Install;
  using Install::SetComponents;
  using Install::SpeedBasedRetryStrategy;

  net::data::ClientUpdateInfo list;
  std::optional<net::data::ClientUpdateInfo> FetchCompInfo() override { return list; }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InstallDownloadTest : public ::testing::Test {
 protected:
  // The test CA, few quick tries, and the downloader's speed sampled every `speed_interval_ms`.
  static void UseDownloadSettings(int speed_interval_ms) {
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}},
                              {"teemo",
                               {{"stall_ms", 3000},
                                {"max_tries", 2},
                                {"retry_backoff_ms", 5},
                                {"retry_backoff_max_ms", 10},
                                {"progress_interval_ms", 20},
                                {"speed_interval_ms", speed_interval_ms}}}});
  }

  void SetUp() override {
    base::Logger::Instance().Open("kestrun_install");
    app::MultiInst::Instance().Init(L"Kestrun");
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    UseDownloadSettings(50);
    EngineTimings timings;
    timings.download_retry_pause = 5ms;
    timings.stall_pause = 5ms;
    timings.file_landed_poll = 5ms;
    SetTimingsForTesting(timings);
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = channel_, .tls = true});
    ASSERT_TRUE(server_->ok());
    folder_ = testsupport::MakeTempDir("downloads");
    auto& config = app::GetGlobalConfig();
    config.SetDownloadDirectoryForTesting(platform::WindowsPathOf(folder_));
    config.install_action = 1;
    config.sdk_product.clear();
    config.full_install = true;
    config.error_code = 0;
    config.detail_code_0 = 0;
    config.detail_code_1 = 0;
    config.detail_code_2 = 0;
    config.SetErrorMessages({}, {}, {});
  }

  // The fixture channel's list, its URLs on the devserver.
  net::data::ClientUpdateInfo ChannelList() const {
    const auto j = nlohmann::json::parse(ReadAll(channel_ / "components.json"));
    net::data::ClientUpdateInfo info;
    info.version = j["version"];
    for (const auto& c : j["components"]) {
      Component component;
      component.size = c["size"];
      component.type = static_cast<ComponentType>(c["type"].get<int>());
      component.name = c["name"];
      component.url = server_->Url(c["url"].get<std::string>());
      component.md5 = c["md5"];
      info.components.push_back(component);
    }
    return info;
  }

  std::shared_ptr<DownloadInstall> Make(net::data::ClientUpdateInfo list) {
    auto install = std::make_shared<DownloadInstall>(sink_);
    install->list = std::move(list);
    return install;
  }

  // The store client alone, its archive served with these faults.
  std::shared_ptr<DownloadInstall> StoreDownload(const devserver::FileFaults& faults) {
    server_->SetFileFaults(faults);
    auto list = ChannelList();
    list.components.resize(1);
    return Make(list);
  }

  // The store client alone, every response of the server sending nothing after its headers and
  // closing after `hold_ms`; the downloader samples speed every `sample_ms` and never gives up on
  // a quiet segment itself.
  std::shared_ptr<DownloadInstall> StalledStoreDownload(int sample_ms, int hold_ms, const nlohmann::json& more) {
    nlohmann::json teemo = {{"stall_ms", 60000}, {"progress_interval_ms", sample_ms}, {"speed_interval_ms", sample_ms}};
    teemo.update(more);
    // Stalls, not the download's deadline, end these attempts, however slowly a loaded machine runs them.
    testsupport::UseSettings(
        {{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"download_allowance_seconds", 600}}}, {"teemo", teemo}});
    devserver::FileFaults stalled;
    stalled.stall_after = 0;
    stalled.stall_hold_ms = hold_ms;
    return StoreDownload(stalled);
  }

  fs::path Archive(const std::string& name) const { return folder_ / (name + ".7z"); }
  std::size_t FileRequests() const {
    std::size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path.ends_with(".7z");
    return n;
  }
  bool ProgressReported() const {
    for (const auto code : sink_->EventCodes()) {
      if (code == kDownloadProgress) return true;
    }
    return false;
  }

  const fs::path channel_ = KESTRUN_FIXTURE_CHANNEL;
  const fs::path own_files_ = testsupport::MakeTempDir("served");  // files a test serves itself
  fs::path folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<testing::RecordingInstallNotify> sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
};

TEST_F(InstallDownloadTest, ArchivesPresentOrMissing) {
  struct Case {
    const char* what;
    // What lies in the download folder before the run: the right archive, a damaged one, or none.
    std::vector<std::pair<std::string, std::string>> present;
    bool upper_case_md5;
    std::size_t requests_at_least;
  };
  const std::vector<Case> cases = {
      {"all present", {{"KestrunStore", "right"}, {"KestrunEngine", "right"}, {"KestrunAndroid", "right"}}, true, 0},
      {"one wrong, one missing", {{"KestrunStore", "wrong"}, {"KestrunAndroid", "right"}}, false, 2},
      {"none", {}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    server_->ClearRequests();
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    auto list = ChannelList();
    for (auto& component : list.components) {
      if (c.upper_case_md5) std::transform(component.md5.begin(), component.md5.end(), component.md5.begin(), ::toupper);
    }
    for (const auto& [name, kind] : c.present) {
      fs::copy_file(channel_ / (name + ".7z"), Archive(name));
      if (kind == "wrong") std::ofstream(Archive(name), std::ios::app) << "damage";
    }
    const auto install = Make(list);
    ASSERT_EQ(install->DownloadStage(), kSuccess);
    EXPECT_EQ(app::GetGlobalConfig().error_code, kSuccess);
    const std::size_t requests = FileRequests();
    if (c.requests_at_least == 0) {
      EXPECT_EQ(requests, 0u);
      EXPECT_FALSE(ProgressReported());
    } else {
      EXPECT_GE(requests, c.requests_at_least);
    }
    for (const auto& component : list.components) {
      EXPECT_EQ(ReadAll(Archive(component.name)), ReadAll(channel_ / (component.name + ".7z"))) << component.name;
    }
  }
}

// Each component's download stage begins, is checked and ends before the next one begins, and its
// end report carries its own time: the stage times add up to no more than the whole download took.
TEST_F(InstallDownloadTest, EachComponentsStageEndsWithItsOwnTimeBeforeTheNextBegins) {
  auto reporter = std::make_shared<net::testing::RecordingEventReporter>();
  net::SetEventReporter(reporter);
  std::uint64_t total = 0;
  const auto list = ChannelList();
  for (const auto& component : list.components) total += static_cast<std::uint64_t>(component.size);
  // About a second in all, so that every stage lasts long enough to be counted in milliseconds.
  devserver::FileFaults slow;
  slow.shared_bytes_per_second = total;
  server_->SetFileFaults(slow);
  const auto install = Make(list);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(install->DownloadStage(), kSuccess);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  net::SetEventReporter(nullptr);

  std::vector<net::EventParams> stages;
  for (const auto& event : reporter->Events()) {
    if (event.name == "installer_stage") stages.push_back(event.params);
  }
  ASSERT_EQ(stages.size(), 2 * list.components.size());
  std::int64_t summed_ms = 0;
  for (std::size_t i = 0; i < list.components.size(); ++i) {
    SCOPED_TRACE(list.components[i].name);
    const std::string type = std::to_string(static_cast<int>(list.components[i].type));
    const auto& begin = stages[2 * i];
    const auto& end = stages[2 * i + 1];
    EXPECT_EQ(begin.at("begin"), "1");
    EXPECT_EQ(begin.at("type"), type);
    EXPECT_EQ(end.at("begin"), "0");
    EXPECT_EQ(end.at("type"), type);
    summed_ms += std::stoll(end.at("duration"));
  }
  EXPECT_LE(summed_ms, took.count());
}

TEST_F(InstallDownloadTest, FailuresAndTheFallbackStack) {
  testing::StartFreshLog();
  // Speed sampled every millisecond: any sample taken while the attempts probe would reach the
  // stall logic's pause and restart many times over.
  UseDownloadSettings(1);
  const std::string engine_bytes = ReadAll(channel_ / "KestrunEngine.7z");
  // The segmented downloader cannot learn the file's size here; a plain GET still gets it.
  const auto refuse_probes = [engine_bytes](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD" || req.has_header("Range")) {
      res.status = 500;
      return;
    }
    res.set_content(engine_bytes, "application/octet-stream");
  };
  server_->Handle("HEAD", "/probe-refused.7z", refuse_probes);
  server_->Handle("GET", "/probe-refused.7z", refuse_probes);
  const std::string closed = "https://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/KestrunEngine.7z";

  struct Case {
    const char* what;
    std::string url;
    InstErrorCode result;
    std::int32_t detail_code_0;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"fallback succeeds", server_->Url("/probe-refused.7z"), kSuccess, 0, {server_->Url("/probe-refused.7z"), "0", "500"}},
      {"both fail", closed, kDownloadFailed, 31, {closed, std::to_string(CURLE_COULDNT_CONNECT), "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    auto& config = app::GetGlobalConfig();
    config.error_code = 0;
    auto list = ChannelList();
    list.components.erase(list.components.begin() + 2);
    list.components.erase(list.components.begin());
    list.components[0].url = c.url;
    const auto install = Make(list);
    EXPECT_EQ(install->DownloadStage(), c.result);
    EXPECT_EQ(config.error_code, c.result);
    EXPECT_EQ(config.detail_code_0, c.detail_code_0);
    EXPECT_EQ(config.GetErrorMessage(), c.messages[0]);
    EXPECT_EQ(config.GetErrorMessage1(), c.messages[1]);
    EXPECT_EQ(config.GetErrorMessage2(), c.messages[2]);
    // Asking a failing server for the file's information is no stall: a restart of the stall logic
    // would turn the probe's failure into a stall's and lose its codes.
    const std::string log = testing::ReadLog();
    EXPECT_EQ(testing::Occurrences(log, "resume teemo") + testing::Occurrences(log, "restart teemo"), 0u) << log;
    if (c.result == kSuccess) {
      EXPECT_EQ(ReadAll(Archive("KestrunEngine")), engine_bytes);
    } else {
      EXPECT_TRUE(config.detail_code_1 != 0 || config.detail_code_2 > 399);
    }
    // Whichever way it ended, the segmented download left nothing behind.
    EXPECT_FALSE(fs::exists(folder_ / "KestrunEngine.7z.efdpart"));
    EXPECT_FALSE(fs::exists(folder_ / "KestrunEngine.7z.efdindex"));
  }
}

// A server whose ranged answers name another total than the listed size, larger or smaller (where
// the range it sends runs past the total it names), offers another file: the segmented download
// gives up after one attempt (another would get the same answer) and the fallback's whole-file
// request, of the listed size, succeeds. Either way costs about as many requests.
TEST_F(InstallDownloadTest, ARangeTotalAgainstTheListedSizeEndsTheSegmentedAttemptsAtOnce) {
  struct Case {
    const char* what;
    std::uint64_t extra;
    std::uint64_t short_by;
  };
  std::map<std::string, std::size_t> requests;
  for (const Case& c : {Case{"larger", 1, 0}, Case{"smaller", 0, 1}, Case{"far smaller", 0, 1 << 20}}) {
    SCOPED_TRACE(c.what);
    testing::StartFreshLog();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    server_->ClearRequests();
    devserver::FileFaults wrong_total;
    wrong_total.range_total_extra = c.extra;
    wrong_total.range_total_short = c.short_by;
    const auto install = StoreDownload(wrong_total);
    EXPECT_EQ(install->DownloadStage(), kSuccess);
    EXPECT_EQ(ReadAll(Archive("KestrunStore")), ReadAll(channel_ / "KestrunStore.7z"));
    const std::string log = testing::ReadLog();
    EXPECT_EQ(testing::Occurrences(log, "download 1 times, result 25"), 1u) << log;
    EXPECT_EQ(testing::Occurrences(log, "download 2 times"), 0u) << log;
    requests[c.what] = FileRequests();
  }
  // How many segments were under way when the first answer came depends on how the machine ran
  // them, so the bound is the plan's: a request at most per planned segment, besides the probe and
  // the fallback's whole-file request. A segmented download that asked again would pass it.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t planned =
      std::min<std::size_t>(processors * 4, fs::file_size(channel_ / "KestrunStore.7z") / (512 * 1024) + 1);
  for (const auto& [what, count] : requests) EXPECT_LE(count, planned + 2) << what;
}

// A server that takes requests and never answers: the segmented attempts give up on their time
// bound, not after fifteen attempts, and the fallback, bounded too, fails.
TEST_F(InstallDownloadTest, ASilentServerReachesTheFallbackWithinItsBound) {
  testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, }},
                            {"teemo", {{"stall_ms", 300}, {"give_up_ms", 1000}, {"retry_backoff_ms", 5}}}});
  EngineTimings timings = Timings();
  timings.download_give_up = 1500ms;
  SetTimingsForTesting(timings);
  devserver::Reply silent = devserver::Status(200, "late");
  silent.delay_ms = 60000;  // ended by the server's stop
  server_->Script("/silent.7z", std::vector<devserver::Reply>(64, silent));
  auto list = ChannelList();
  list.components.resize(1);
  list.components[0].url = server_->Url("/silent.7z");
  const auto install = Make(list);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install->DownloadStage(), kDownloadFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "download 15 times"), 0u);
  EXPECT_EQ(testing::Occurrences(log, "winhttp download error"), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "KestrunStore.7z.efdpart"));
}

// An archive whose MD5 does not match is fetched once more from its start; only a second mismatch
// fails the run.
TEST_F(InstallDownloadTest, AWrongArchiveIsFetchedOnceMore) {
  const std::string store_bytes = ReadAll(channel_ / "KestrunStore.7z");
  // Every body that serves the middle byte has it damaged until one such body was sent whole and the
  // next download begins (its probe): a request restarted under load, or a whole attempt tried again,
  // still gets the damage, and the download after the mismatch gets the right bytes. The handler keeps
  // its own state: a reply may outlive this test body.
  struct Damage {
    std::atomic<bool> sent_whole{false};
    std::atomic<bool> on{true};
  };
  const auto damage = std::make_shared<Damage>();
  const auto damaged_once = [store_bytes, damage](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD" && damage->sent_whole) damage->on = false;
    const auto middle = store_bytes.size() / 2;
    res.set_content_provider(
        store_bytes.size(), "application/octet-stream",
        [store_bytes, damage, middle](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string slice = store_bytes.substr(offset, length);
          const bool damaged = damage->on && offset <= middle && middle < offset + slice.size();
          if (damaged) slice[middle - offset] ^= 0x5a;
          for (std::size_t at = 0; at < slice.size(); at += 65536) {
            if (!sink.write(slice.data() + at, std::min<std::size_t>(65536, slice.size() - at))) return false;
          }
          if (damaged) damage->sent_whole = true;
          return true;
        });
  };
  server_->Handle("GET", "/damaged-once.7z", damaged_once);
  auto list = ChannelList();
  list.components.resize(1);
  list.components[0].url = server_->Url("/damaged-once.7z");
  const auto install = Make(list);
  EXPECT_EQ(install->DownloadStage(), kSuccess);
  EXPECT_EQ(ReadAll(Archive("KestrunStore")), store_bytes);
  EXPECT_EQ(testing::Occurrences(testing::ReadLog(), "downloading it again"), 1u);
}

// An empty archive is fetched at once and checked like any other: kept with its MD5, refused
// without it.
TEST_F(InstallDownloadTest, AnEmptyArchiveIsFetchedAtOnce) {
  std::ofstream(own_files_ / "empty.7z").close();
  devserver::DevServer server(devserver::Options{.root = own_files_, .tls = true});
  ASSERT_TRUE(server.ok());
  const struct {
    const char* md5;
    InstErrorCode result;
  } cases[] = {{"d41d8cd98f00b204e9800998ecf8427e", kSuccess}, {"0123456789abcdef0123456789abcdef", kMd5Mismatch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.md5);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    net::data::ClientUpdateInfo list;
    Component empty;
    empty.name = "Empty";
    empty.type = ComponentType::kStoreClient;
    empty.url = server.Url("/empty.7z");
    empty.md5 = c.md5;
    list.components.push_back(empty);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Make(list)->DownloadStage(), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(fs::exists(Archive("Empty")));
    EXPECT_EQ(fs::file_size(Archive("Empty")), 0u);
  }
}

// A cancel while the archives present are checked ends the stage as cancelled and deletes nothing.
TEST_F(InstallDownloadTest, ACancelDuringTheCheckOfPresentArchives) {
  auto list = ChannelList();
  for (const auto& component : list.components)
    fs::copy_file(channel_ / (component.name + ".7z"), Archive(component.name));
  const auto install = Make(list);
  install->Cancel();
  EXPECT_EQ(install->DownloadStage(), kCancelledByUser);
  EXPECT_EQ(FileRequests(), 0u);
  for (const auto& component : list.components) EXPECT_TRUE(fs::exists(Archive(component.name)));
  EXPECT_EQ(sink_->EventCodes().back(), kRunCancelled);
}

TEST_F(InstallDownloadTest, CorruptArchiveStaysUntilTheNextCheck) {
  devserver::FileFaults faults;
  faults.corrupt = true;
  server_->SetFileFaults(faults);
  auto list = ChannelList();
  list.components.resize(1);
  const Component& store = list.components[0];
  const auto install = Make(list);
  EXPECT_EQ(install->DownloadStage(), kMd5Mismatch);
  auto& config = app::GetGlobalConfig();
  const std::wstring archive = platform::WindowsPathOf(Archive(store.name));
  ASSERT_TRUE(platform::PathExists(archive));
  EXPECT_EQ(config.detail_code_0, 1);
  EXPECT_EQ(config.detail_code_1, store.size);
  EXPECT_EQ(config.GetErrorMessage(), store.url);
  EXPECT_EQ(config.GetErrorMessage1(), base::Md5HexOfFile(archive).value_or(""));
  EXPECT_NE(config.GetErrorMessage1(), store.md5);

  const auto next_run = Make(list);
  next_run->SetComponents(list.components);
  EXPECT_FALSE(next_run->CheckComponentCache());
  EXPECT_FALSE(platform::PathExists(archive));
}

TEST_F(InstallDownloadTest, PauseBetweenComponentsHoldsTheNextUntilResumeOrCancel) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "resume");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    server_->ClearRequests();
    auto& config = app::GetGlobalConfig();
    config.error_code = 0;
    auto list = ChannelList();
    const auto install = Make(list);
    install->Pause();
    std::thread run([&] { install->DownloadStage(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(FileRequests(), 0u);
    if (cancel) {
      install->Cancel();
    } else {
      install->Resume();
    }
    run.join();
    if (cancel) {
      EXPECT_EQ(config.error_code, kCancelledByUser);
      EXPECT_EQ(FileRequests(), 0u);
    } else {
      EXPECT_EQ(config.error_code, kSuccess);
      EXPECT_EQ(ReadAll(Archive("KestrunAndroid")), ReadAll(channel_ / "KestrunAndroid.7z"));
    }
  }
}

// A server that sends nothing after the headers: the attempt is paused and resumed three times,
// then restarted; a later attempt finds the server healthy again and the archive arrives whole. The
// bonus shows as progress while no byte arrives.
TEST_F(InstallDownloadTest, StalledDownloadIsRestartedWithABonus) {
  // Progress as often as the bonus steps. Elsewhere the product's throttle holds: each report is a
  // stored task state and a message to the store, which would slow a transfer on a loaded machine.
  EngineTimings timings = Timings();
  timings.progress_throttle = 20ms;
  SetTimingsForTesting(timings);
  const auto install = StalledStoreDownload(5, 300, {{"max_tries", 10}, {"retry_backoff_ms", 200}});
  std::thread heal([&] {
    // The second attempt's first request comes after the restart.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      bool restarted = false;
      for (const auto& event : sink_->Events()) restarted |= event.code == kDownloadProgress && event.percent >= 24;
      if (restarted) break;
      std::this_thread::sleep_for(5ms);
    }
    server_->SetFileFaults({});
  });
  EXPECT_EQ(install->DownloadStage(), kSuccess);
  heal.join();
  EXPECT_EQ(ReadAll(Archive("KestrunStore")), ReadAll(channel_ / "KestrunStore.7z"));
  std::vector<double> shown;
  for (const auto& event : sink_->Events()) {
    if (event.code == kDownloadProgress && *event.percent != 0 && (shown.empty() || shown.back() != *event.percent))
      shown.push_back(*event.percent);
  }
  // While nothing moves, only the bonus shows: whole steps upwards (a throttled report may fold two
  // of them into one).
  ASSERT_GE(shown.size(), 2u);
  for (std::size_t i = 0; i < shown.size() && shown[i] < 24; ++i) {
    EXPECT_NEAR(shown[i], std::round(shown[i]), 0.05) << i;
    if (i > 0) {
      EXPECT_GT(shown[i], shown[i - 1]) << i;
    }
  }
  // A whole step, as shown: the percent goes through the run's byte count and back, which may land
  // a hair below the step for some archive sizes.
  EXPECT_GE(std::round(shown[0]), 1);
  const std::string log = testing::ReadLog();
  // Connections held by the stalled attempts may delay the healthy one; it still comes.
  EXPECT_GE(testing::Occurrences(log, "resume teemo 3 times"), 1u);
  EXPECT_GE(testing::Occurrences(log, "restart teemo"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "download 1 times, result 12"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "times, result 0"), 1u);
}

// A download that stalls in every attempt is a failure, not a cancel: the fallback stack runs.
TEST_F(InstallDownloadTest, DownloadStalledInEveryAttemptFails) {
  // All fifteen attempts, however slowly a loaded machine runs them.
  EngineTimings timings = Timings();
  timings.download_give_up = 10min;
  SetTimingsForTesting(timings);
  // Nor may a segment's own tries run out first: on a loaded machine the stall samples come late
  // while the server's short holds use the tries up, and the attempt would end as a lost connection.
  const auto install = StalledStoreDownload(2, 100, {{"max_tries", 1000}, {"max_restarts", 1000}});
  EXPECT_EQ(install->DownloadStage(), kDownloadFailed);
  EXPECT_EQ(app::GetGlobalConfig().detail_code_0, static_cast<std::int32_t>(teemo::Result::STALLED));
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "download 15 times, result 12"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "winhttp download error"), 1u);
}

// A cancel from another thread while bytes flow ends the stage as cancelled, without a new attempt.
TEST_F(InstallDownloadTest, CancelDuringADownload) {
  devserver::FileFaults slow;
  slow.bytes_per_second = 20000;
  const auto install = StoreDownload(slow);
  std::thread cancel([&] {
    while (FileRequests() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    install->Cancel();
  });
  EXPECT_EQ(install->DownloadStage(), kCancelledByUser);
  cancel.join();
  EXPECT_FALSE(platform::PathExists(platform::WindowsPathOf(Archive("KestrunStore"))));
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "download 1 times, result 12"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "download 2 times"), 0u);
}

// A trickled archive gains a byte now and then, so no stall limit ever ends it: its deadline,
// which progress never moves, ends the segmented download and then the fallback's, and the stage
// fails with the download failure's code. Nothing stands under the archive's name.
TEST_F(InstallDownloadTest, ATrickledArchiveFailsWithinItsDeadline) {
  constexpr int kAllowanceSeconds = 2;
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"download_allowance_seconds", kAllowanceSeconds},
                              {"download_floor_bytes_per_second", 64 << 20}}},
                            {"teemo", {{"stall_ms", 3000}, {"retry_backoff_ms", 5}, {"retry_backoff_max_ms", 10}}}});
  devserver::FileFaults trickle;
  trickle.trickle_ms = 200;
  const auto install = StoreDownload(trickle);
  const auto started = std::chrono::steady_clock::now();
  auto stage = std::async(std::launch::async, [&] { return install->DownloadStage(); });
  // Each of the two downloads within its allowance (the archive itself takes no time at the floor).
  const auto bound = 2 * std::chrono::seconds(kAllowanceSeconds + 1) + 4s;
  const bool ended = stage.wait_for(bound) == std::future_status::ready;
  if (!ended) install->Cancel();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stage.get(), kDownloadFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * std::chrono::seconds(kAllowanceSeconds));
  auto& config = app::GetGlobalConfig();
  EXPECT_EQ(config.detail_code_0, static_cast<std::int32_t>(teemo::Result::TIMED_OUT));
  EXPECT_EQ(config.detail_code_1, static_cast<std::int32_t>(net::kStackErrorTimeout));
  EXPECT_FALSE(fs::exists(Archive("KestrunStore")));
  EXPECT_FALSE(fs::exists(folder_ / "KestrunStore.7z.part"));
  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "download 2 times"), 0u) << "an attempt after the deadline";
}

TEST_F(InstallDownloadTest, EmptyFilteredListSucceeds) {
  auto& config = app::GetGlobalConfig();
  config.full_install = false;
  config.engine_type = 0;
  auto list = ChannelList();
  list.components.erase(list.components.begin());  // only the engine and the Android subsystem remain
  const auto install = Make(list);
  EXPECT_EQ(install->DownloadStage(), kSuccess);
  EXPECT_EQ(install->ComponentCount(), 0u);
  EXPECT_EQ(FileRequests(), 0u);
}

TEST_F(InstallDownloadTest, StalledSamplesRaiseTheBonusPauseAndRestart) {
  const auto install = Make({});
  std::atomic<double> bonus{0};
  std::vector<int> bonus_steps, restarts;
  for (int sample = 1; sample <= 4 * 31; ++sample) {
    const double before = bonus.load();
    if (install->SpeedBasedRetryStrategy(0, bonus)) restarts.push_back(sample);
    if (bonus.load() != before) bonus_steps.push_back(sample);
  }
  // Five stalled samples raise the bonus by one; the count starts over after every pause.
  EXPECT_EQ(std::vector<int>(bonus_steps.begin(), bonus_steps.begin() + 7), (std::vector<int>{5, 10, 15, 20, 25, 30, 36}));
  EXPECT_EQ(bonus.load(), 24.0);
  EXPECT_EQ(restarts, std::vector<int>{124});
  // A sample with speed after a stall starts the count over.
  EXPECT_FALSE(install->SpeedBasedRetryStrategy(100, bonus));
  for (int i = 0; i < 4; ++i) install->SpeedBasedRetryStrategy(0, bonus);
  EXPECT_EQ(bonus.load(), 24.0);

  const std::string log = testing::ReadLog();
  EXPECT_EQ(testing::Occurrences(log, "resume teemo 1 times"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "resume teemo 3 times"), 1u);
  EXPECT_EQ(testing::Occurrences(log, "restart teemo"), 1u);
}

TEST(ShownDownloadPercent, BonusNeverPassesNinetyEight) {
  struct Case {
    double raw, bonus, shown;
  };
  for (const Case c : {Case{96, 3, 96}, Case{96, 2, 98}, Case{0, 5, 5}, Case{99, 0, 99}, Case{50, 24, 74}}) {
    EXPECT_EQ(ShownDownloadPercent(c.raw, c.bonus), c.shown) << c.raw << " + " << c.bonus;
  }
}

}  // namespace
}  // namespace engine
