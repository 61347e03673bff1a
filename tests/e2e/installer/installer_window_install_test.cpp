// Whole windowed installs end to end under Xvfb: a sealed windowed channel run as the real program
// against the devserver with the real fixture archives, driven through its driver socket by
// tools/ui-driver from consent to the end of the run. Each scenario keeps its screenshots in
// build/artifacts/ui/<scenario>/<process id>/.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clipboard.h"
#include "platform/paths.h"
#include "ipc/ipc_packet.h"
#include "run_quiet.h"
#include "tests/support/installer/held_writes.h"
#include "tests/support/installer/windowed_run.h"
#include "tests/support/sysinfo/diagnosis_setup.h"
#include "tools/fake-store/fake_store_process.h"

namespace {

using namespace installer::testing;

constexpr const char* kFeedbackBox = "kestrun_install_feedback_box";

json Channel(int ctrl_code = 0) {
  return {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 2}, {"ctrl_code", ctrl_code}};
}

class WindowedInstallTest : public WindowedRunTest {
 protected:
  // Consents, opens the custom card and starts the install.
  void ConsentCustomiseAndInstall(const Scenario& s) {
    const auto start = s.Do({Op("wait", kMain), Op("click", kMain, "authorize_option"), Op("click", kMain, "expand_btn"),
                             Op("read", kMain, "custom_install_card"), Op("read", kMain, "desktop_link_option"),
                             s.Shot(kMain, "custom.png"), Op("click", kMain, "install_btn"),
                             Op("read", kMain, "installing_card"), s.Shot(kMain, "installing.png")});
    ASSERT_GE(start.answers.size(), 8u) << ReadText(dir_ / "stderr.txt");
    EXPECT_EQ(start.answers[3]["shown"], true);
    EXPECT_EQ(start.answers[4]["selected"], true);
    EXPECT_EQ(start.answers[7]["shown"], true);
    EXPECT_TRUE(s.Kept("custom.png"));
  }
  // The runs a fixture program recorded (it is started without waiting: its record may come late).
  static std::vector<json> Records(const std::string& name) {
    const fs::path file = testsupport::SandboxRoot() / "fixture-records" / name;
    std::vector<json> lines = JsonLines(file);
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); lines.empty() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = JsonLines(file);
    }
    return lines;
  }
  static std::vector<fs::path> Shortcuts() {
    std::vector<fs::path> links;
    for (const auto& entry : fs::recursive_directory_iterator(testsupport::SandboxRoot())) {
      if (entry.path().extension() == ".lnk") links.push_back(entry.path());
    }
    return links;
  }
  static bool AnyPathHas(const std::vector<fs::path>& paths, const std::string& part) {
    for (const auto& p : paths) {
      if (p.string().find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Starts an install whose downloads the devserver holds after their first bytes, and waits until
  // the window shows a download under way. The server lets a held connection go after a minute and
  // the downloader's next try gets a few bytes more: the download lasts far beyond the scenario.
  std::unique_ptr<ChildRun> InstallUntilDownloading(const Scenario& s) {
    devserver::FileFaults held;
    held.stall_after = 16 * 1024;
    server_->SetFileFaults(held);
    // The downloader waits out the server's hold instead of restarting each segment before it.
    settings_["teemo"] = {{"stall_ms", 120000}};
    testsupport::UseSettings(settings_);
    auto installer = StartInstaller(Channel());
    ConsentCustomiseAndInstall(s);
    const json label = s.ReadUntil(kMain, "installing_precent_label", ShowsADownload);
    EXPECT_TRUE(ShowsADownload(label)) << label << LastRunLog();
    return installer;
  }
  // The progress text of a download under way: a component's name or a percent above 0. The skin's
  // own first text, "0.00% 正在下载，请稍候...", shows neither.
  static bool ShowsADownload(const json& state) {
    const std::string text = state.value("text", ""), downloading = "正在下载", pause = "，";
    const auto at = text.find(downloading);
    if (at == std::string::npos) return false;
    const bool named = text.compare(at + downloading.size(), pause.size(), pause) != 0;
    return named || std::strtod(text.c_str(), nullptr) > 0;
  }
};

TEST_F(WindowedInstallTest, PlainInstallFromTheCustomCardMakesShortcutsAndOpensTheStore) {
  auto installer = StartInstaller(Channel());
  const Scenario s(socket_, "plain_install");
  ConsentCustomiseAndInstall(s);
  EXPECT_EQ(installer->Wait(), 0) << LastRunLog();
  const std::string log = LastRunLog();
  const auto links = Shortcuts();
  EXPECT_TRUE(AnyPathHas(links, "Desktop")) << links.size() << " shortcuts";
  EXPECT_TRUE(AnyPathHas(links, "Programs")) << links.size() << " shortcuts";
  // The store the store's setup left is started at its window with the channel's URL.
  const auto started = Records("KestrunStore-KestrunStore.exe.jsonl");
  ASSERT_EQ(started.size(), 1u) << log;
  const json& argv = started[0]["argv"];
  ASSERT_GE(argv.size(), 5u) << argv;
  EXPECT_EQ(argv[3], "--pseudo-protocol");
  EXPECT_EQ(argv[4].get<std::string>().rfind("kestrun://client/windowActive?lmr_downloader_channel_id=2101", 0), 0u) << argv;
  EXPECT_NE(log.find("[report] jq_clck:"), std::string::npos);
  EXPECT_NE(log.find("log end"), std::string::npos);
}

// The store counts as installed by the product's "Version" in HKCU, the install's last value: a
// windowed run makes its shortcuts, and with the desktop one "LastLnk", before it. The run is held
// at each shortcut's rename into place while the test reads the registry.
TEST_F(WindowedInstallTest, TheShortcutsComeBeforeTheValueThatCountsAsInstalled) {
  const std::string version = "HKCU\\SOFTWARE\\Corvane\\Kestrun\\Version";
  const std::string last_link = "HKCU\\SOFTWARE\\Corvane\\Kestrun\\Env\\Values\\LastLnk";
  const Scenario s(socket_, "shortcuts_first");
  std::thread driver([&] { ConsentCustomiseAndInstall(s); });
  struct Seen {
    std::string link;
    bool version = false;
    bool last_link = false;
  };
  std::vector<Seen> seen;
  const HeldRunResult run = RunHeldAtWrites(Seal(Channel()), {}, dir_ / "stderr.txt", testsupport::SandboxRoot(),
                                            [&](int, const HeldWrite& write) {
                                              if (!write.rename || !write.path.ends_with(".lnk")) return false;
                                              const auto values = Traces().registry;
                                              seen.push_back({write.path, values.count(version) != 0,
                                                              values.count(last_link) != 0});
                                              return false;
                                            });
  driver.join();
  EXPECT_EQ(run.code, 0) << LastRunLog();
  ASSERT_EQ(seen.size(), 2u) << LastRunLog();
  for (const Seen& link : seen) EXPECT_FALSE(link.version) << link.link << " made after the install's last value";
  EXPECT_TRUE(seen.back().last_link);
  EXPECT_EQ(Traces().registry.count(version), 1u);
  EXPECT_EQ(Shortcuts().size(), 2u);
}

// Closing the window while the second stack downloads a component (the segmented download failed)
// cancels the run at once: the download ends with the stop, nothing more reaches the server, and the
// run ends with the cancelled code instead of a download failure or the stop's time-out.
TEST_F(WindowedInstallTest, QuitDuringTheFallbackDownloadEndsWith102AndAsksNothingMore) {
  ServeComponentsOnlyToASlowFallback();
  auto installer = StartInstaller(Channel());
  const Scenario s(socket_, "quit_fallback");
  ConsentCustomiseAndInstall(s);
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       installer->Running() && Clock::now() < deadline && !FallbackAsked();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FallbackAsked()) << LastRunLog();
  ASSERT_TRUE(installer->Running()) << LastRunLog();
  ASSERT_EQ(s.Do({Op("click", kMain, "close_btn"), Op("wait", kBox)}).code, 0u);
  const std::size_t requests_before = server_->Requests().size();
  const auto stopped = Clock::now();
  EXPECT_EQ(s.Do({Op("click", kBox, "confirm_btn")}).code, 0u);
  EXPECT_EQ(installer->Wait({}, std::chrono::seconds(30)), 102) << LastRunLog();
  // At once: the product takes about a second; the bound leaves a loaded machine room, as the stop
  // table's does, and is still far below a download's or a stop's time-out.
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(15)) << LastRunLog();
  ExpectNoRequestAfter(requests_before);
}

// Application-install mode with the device check: the running store (the fake store as
// "KestrunStore.exe") passes the check, downloads the application and reports it installed.
TEST_F(WindowedInstallTest, ApplicationModePassesTheDeviceCheckAndFinishesWithTheStoresInstall) {
  const auto folder = testsupport::MakeTempDir("running-store");
  fakestore::FakeStoreProcess store(fakestore::FakeStoreOptions{
      ipc::kAppStore, {{"log", {ipc::kMsgPseudoProtocol}}}, false, fakestore::CopyFakeStore(folder.string(), "KestrunStore.exe")});
  ASSERT_TRUE(store.ready());
  json channel = Channel(4 | 1);
  channel["app_id"] = "com.corvane.sample";
  auto installer = StartInstaller(channel);
  const Scenario s(socket_, "device_check");
  ConsentCustomiseAndInstall(s);
  const auto url = [&] {
    const auto packet = store.WaitFor("packet", 60000);
    return packet ? (*packet)["packet"]["data"].value("content", "") : std::string();
  };
  const std::string check = url();
  EXPECT_EQ(check.rfind("kestrun://client/openDeviceCheck?isSdk=false&source=installer&pkgname=com.corvane.sample&silent=1", 0), 0u)
      << check << LastRunLog();
  const auto send = [&](std::int32_t msg_id, const json& data) {
    store.Command({{"send", {{"to", ipc::kInstaller}, {"msg_id", msg_id}, {"data", data}, {"uac", true}}}});
    const auto sent = store.WaitFor("sent");
    EXPECT_TRUE(sent && (*sent)["ok"] == true);
  };
  const auto app_state = [](const char* state, const char* progress) {
    return json{{"app_id", "com.corvane.sample"}, {"state", state}, {"progress", progress}, {"completed_size", "0"},
                {"total_size", "100"}, {"download_speed", "0"}, {"is_installing_engine", true}};
  };
  send(ipc::kMsgCheckEnvironmentResult, {{"result", 3}});
  // The check passed: the store is asked to install the application.
  EXPECT_NE(url().find("kestrun://"), std::string::npos);
  send(ipc::kMsgAppInstallState, app_state("app_downloading", "0.5"));
  const json label = s.ReadUntil(kMain, "installing_precent_label", [](const json& state) {
    return state.value("text", "").rfind("59.00%", 0) == 0;
  });
  EXPECT_EQ(label.value("text", "").rfind("59.00% 正在下载", 0), 0u) << label;
  const auto bar = s.Do({Op("read", kMain, "installing_progress"), s.Shot(kMain, "app_downloading.png")});
  ASSERT_FALSE(bar.answers.empty());
  EXPECT_EQ(bar.answers[0]["value"], 59);
  send(ipc::kMsgAppInstallState, app_state("app_install_complete", "1"));
  EXPECT_EQ(installer->Wait(), 0) << LastRunLog();
  EXPECT_TRUE(s.Kept("app_downloading.png"));
}

TEST_F(WindowedInstallTest, AComponentThatCannotBeDownloadedShowsTheNetworkFailureAndQuitEndsWithTwo) {
  // The list names the archives (the devserver lists only archives it has); every request for one
  // fails.
  devserver::FileFaults failing;
  failing.fail_first = 1000000;
  server_->SetFileFaults(failing);
  // The downloader's tries on a short clock, and a deadline that ends its attempts soon.
  settings_["teemo"] = {{"retry_backoff_ms", 50}, {"retry_backoff_max_ms", 100}};
  settings_["net"]["download_allowance_seconds"] = 3;
  testsupport::UseSettings(settings_);
  auto installer = StartInstaller(Channel());
  const Scenario s(socket_, "download_404");
  ConsentCustomiseAndInstall(s);
  const json label = s.ReadUntil(kMain, "installing_precent_label", [](const json& state) {
    return state.value("text", "") == "网络下载失败，请检查网络后重新安装";
  }, std::chrono::seconds(150));  // the attempts and the fallback download take their time
  EXPECT_EQ(label.value("text", ""), "网络下载失败，请检查网络后重新安装") << LastRunLog();
  EXPECT_EQ(s.Do({s.Shot(kMain, "failed.png")}).code, 0u);
  EXPECT_TRUE(installer->Running());  // the window stays on the failure
  const auto quit = s.Do({Op("click", kMain, "close_btn"), Op("wait", kBox), s.Shot(kBox, "quit.png"),
                          Op("click", kBox, "confirm_btn")});
  EXPECT_EQ(quit.code, 0u);
  EXPECT_EQ(installer->Wait(), 2) << LastRunLog();
  EXPECT_TRUE(s.Kept("failed.png"));
}

TEST_F(WindowedInstallTest, ASetupFailureWithBit8ShowsTheFailureBoxUninstallsAndEndsWithThree) {
  fs::copy_file(fs::path(KESTRUN_FIXTURE_CHANNEL) / "faults" / "KestrunEngineSetupFails.7z", components_ / "KestrunEngine.7z",
                fs::copy_options::overwrite_existing);
  // The store's uninstaller as an earlier install of the store left it (this run installs the engine
  // and the Android subsystem only), recording its runs.
  app::MultiInst::Instance().Init(L"Kestrun");
  const fs::path uninstaller = platform::HostPath(app::MultiInst::Instance().GetInstallFolder(1, true)) / "Uninstall.exe";
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, uninstaller);
  std::ofstream(uninstaller.string() + ".fixture.json")
      << json{{"record_call", "fixture-records/KestrunStore-Uninstall.exe.jsonl"}}.dump();
  auto installer = StartInstaller(Channel(8), {"--engine-type", "1"});
  const Scenario s(socket_, "setup_fails");
  ConsentCustomiseAndInstall(s);
  // Once on a busy machine both labels read empty right after `wait` found the box, for a reason not
  // yet found (the driver is answered on the box's own thread, and nothing between making the box
  // and setting its texts runs that thread's loop): the title marks it filled in.
  const json title = s.ReadUntil(kBox, "title_label", [](const json& state) { return !state.value("text", "").empty(); });
  EXPECT_EQ(title["text"], "CorvaneLumora安装失败") << LastRunLog();
  const auto box = s.Do({Op("read", kBox, "content_label"), s.Shot(kBox, "install_failed.png"),
                         Op("click", kBox, "confirm_btn")});
  ASSERT_EQ(box.answers.size(), 3u) << LastRunLog();
  EXPECT_EQ(box.answers[0]["text"], "请重新安装");
  EXPECT_EQ(installer->Wait(), 3) << LastRunLog();
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("[report] jq_imp:"), std::string::npos);
  EXPECT_NE(log.find("install_failed_card"), std::string::npos) << log;
  EXPECT_EQ(log.find("uninstaller not exist."), std::string::npos) << log;
  // The store's uninstaller runs as a cancelled install.
  const auto runs = Records("KestrunStore-Uninstall.exe.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  const json& argv = runs[0]["argv"];
  EXPECT_EQ(json(std::vector<json>(argv.begin() + 1, argv.end())), (json{"--cancel-install", "1", "--force-uninstall", "1"}));
  EXPECT_TRUE(s.Kept("install_failed.png"));
}

TEST_F(WindowedInstallTest, QuitDuringTheDownloadEndsWith102) {
  const Scenario s(socket_, "quit_download");
  auto installer = InstallUntilDownloading(s);
  const auto quit = s.Do({s.Shot(kMain, "downloading.png"), Op("click", kMain, "close_btn"), Op("wait", kBox),
                          s.Shot(kBox, "quit.png"), Op("click", kBox, "confirm_btn")});
  EXPECT_EQ(quit.code, 0u);
  EXPECT_EQ(installer->Wait(), 102) << LastRunLog();
  EXPECT_TRUE(s.Kept("downloading.png"));
}

// A user on the installing page asks for help on the forum and keeps the diagnosis: the page opens
// with the bundle's remote path, the clipboard holds that path, and the bundle the elevated installer
// packs arrives under it as a 7z the real 7z unpacks.
TEST_F(WindowedInstallTest, TheForumWithADiagnosisUploadsTheBundleUnderThePathOnTheClipboard) {
  const fs::path uploads = testsupport::MakeTempDir("uploads");
  devserver::MountUploadEndpoint(*server_, {}, uploads);
  // The opener runs de-elevated and records into a folder open to it; the program itself stays
  // where root alone can change it, as the elevated run takes only such a program from its settings.
  const fs::path opener_dir = testsupport::MakeTempDir("opener");
  const fs::path record_dir = testsupport::MakeTempDir("opener-record");
  fs::permissions(record_dir, fs::perms::all);
  const fs::path opened = record_dir / "opened.jsonl";
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, opener_dir / "opener");
  std::ofstream((opener_dir / "opener").string() + ".fixture.json") << json{{"record", opened.string()}}.dump();
  const auto journal = sysinfo::testing::ScriptedProgram("journalctl", {{"stdout", sysinfo::testing::kExportText}});
  settings_["platform"] = {{"url_opener", (opener_dir / "opener").string()}, {"journalctl", journal.string()}};
  settings_["feedback"] = {{"page_host", "127.0.0.1:9"}};
  testsupport::UseSettings(settings_);
  // The installer's own codec library comes out after the downloads; the bundle is packed with the
  // one an earlier install of the store left.
  app::MultiInst::Instance().Init(L"Kestrun");
  sysinfo::testing::PlaceArchiveLibrary(app::MultiInst::Instance().GetVersionFolder(1, true));

  const Scenario s(socket_, "feedback_diagnosis");
  auto installer = InstallUntilDownloading(s);
  const auto tip = s.Do({Op("click", kMain, "feedback_icon"), Op("wait", kFeedbackBox), Op("read", kFeedbackBox, "diagnosis_option"),
                         s.Shot(kFeedbackBox, "tip.png"), Op("click", kFeedbackBox, "forum_btn"), s.Shot(kMain, "after.png")});
  ASSERT_EQ(tip.answers.size(), 6u) << LastRunLog();
  EXPECT_EQ(tip.code, 0u);
  EXPECT_EQ(tip.answers[2]["selected"], true);
  EXPECT_TRUE(s.Kept("tip.png"));

  // One https link, the forum page with the remote path in customInfo's second field.
  std::vector<json> links;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); links.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    links = JsonLines(opened);
  }
  ASSERT_EQ(links.size(), 1u);
  const auto url = sysinfo::testing::ParsePageUrl(links[0].at(1).get<std::string>());
  EXPECT_EQ(url.page, "https://127.0.0.1:9/product/440012");
  const std::string custom = url.Value("customInfo"), head = "kestrun-install|", tail = "|null|null|null|0";
  ASSERT_TRUE(custom.starts_with(head + "kestrun/diagnosis/") && custom.ends_with(".7z" + tail)) << custom;
  const std::string remote = custom.substr(head.size(), custom.size() - head.size() - tail.size());
  EXPECT_TRUE(platform::GetClipboardData(platform::kClipboardText).value_or("").starts_with("Diagnosis Path: " + remote + "\n"));

  // The upload arrives under that path (its record is written after the archive).
  std::vector<json> upload;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       (upload.empty() || !upload[0].is_object()) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    upload = JsonLines(uploads / "1.json");
  }
  ASSERT_TRUE(!upload.empty() && upload[0].is_object()) << LastRunLog();
  EXPECT_EQ(upload[0].value("query", ""), "remote_path=" + remote);
  EXPECT_EQ(JsonLines(opened).size(), 1u);
  const fs::path out = testsupport::MakeTempDir("unpacked");
  ASSERT_EQ(testsupport::RunQuiet({"7z", "x", "-o" + out.string(), (uploads / "1.7z").string()}), 0);
  for (const char* name : {"diagnosis.log", "System.evtx", "Application.evtx", "[temp-install]kestrun_install.log"}) {
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  }
  EXPECT_EQ(ReadText(out / "System.evtx"), sysinfo::testing::kExportText);
  EXPECT_NE(ReadText(out / "[temp-install]kestrun_install.log").find("log start"), std::string::npos);

  EXPECT_EQ(s.Do({Op("click", kMain, "close_btn"), Op("wait", kBox), Op("click", kBox, "confirm_btn")}).code, 0u);
  EXPECT_EQ(installer->Wait(), 102) << LastRunLog();
  EXPECT_NE(LastRunLog().find("install_feedback_tip_card"), std::string::npos);
}

}  // namespace
