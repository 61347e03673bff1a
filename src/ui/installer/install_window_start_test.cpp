// The installer window's install start, custom-install options and free space, headless.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/install_folders.h"
#include "app/install_state.h"
#include "machine/disk_list.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/install_window_setup.h"

namespace ui::installer {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Window class the driver matches for the folder picker; PickFolder and the cancel case of the
// browse test both script their answers against it.
constexpr const wchar_t* kPicker = L"kestrun_folder_picker";
// 2^30 bytes; sizes are built as multiples, e.g. 10 * kGiB = 10737418240, the same figure
// HeldAppInfo's reply carries as disk_space_required.
constexpr std::uint64_t kGiB = 1ULL << 30;

// An application-information source the test can hold, answering with a 10 GiB requirement.
class HeldAppInfo : public app::AppInfoSource {
 public:
  // Counts the request before waiting, so a test can see it arrive while it is still held; the
  // caller's thread then blocks until Release clears held_, and without a prior Hold the predicate
  // is already true and the reply comes at once.
  std::optional<std::string> RequestAppInfo(const std::string&) override {
    std::unique_lock lock(mutex_);
    ++requests;
    released_.wait(lock, [this] { return !held_; });
    // The requirement sits as a JSON string inside ext_info, so it is parsed twice on the way to a
    // number.
    return R"({"apps":[{"ext_info":"{\"disk_space_required\":10737418240}"}]})";
  }
  // Must run before the request starts to block it; every request made while held_ is true waits
  // until the next Release.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The flag is cleared in an inner scope and the waiters are notified after the mutex is
  // unlocked, so woken threads do not block on it again; releasing when nothing is held does
  // nothing, which TearDown relies on.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Atomic because it is incremented on the requesting thread and read by the test thread inside
  // PumpUntil.
  std::atomic<int> requests{0};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class StartTest : public WindowTestBase {
 protected:
  // The drive table is saved before InitDefaultDirectory so the default folder is chosen from
  // these four drives; the app info source is installed unheld, so its requests answer at once.
  void SetUp() override {
    WindowTestBase::SetUp();
    // C: SSD with 50 GiB free, D: HDD with 40 GiB free, E: SSD with 5 GiB free, F: FAT32.
    std::vector<platform::DriveInfo> drives;
    // Every drive reports a 100 GiB total; e.g. drive(L'E', true, 5, "NTFS") gives free_bytes 5 *
    // 2^30 = 5368709120, below the 10 GiB requirement set further down.
    const auto drive = [&](wchar_t letter, bool ssd, std::uint64_t free_gib, const char* fs) {
      platform::DriveInfo d;
      d.letter = letter;
      // Each letter is backed by its own temporary directory, e.g. "drive-C"; the narrowing cast
      // only has to handle these ASCII letters.
      d.host = testsupport::MakeTempDir(std::string("drive-") + static_cast<char>(letter));
      d.ssd = ssd;
      d.file_system = fs;
      d.total_bytes = 100 * kGiB;
      d.free_bytes = free_gib * kGiB;
      drives.push_back(d);
    };
    drive(L'C', true, 50, "NTFS");
    drive(L'D', false, 40, "NTFS");
    drive(L'E', true, 5, "NTFS");
    drive(L'F', false, 40, "FAT32");
    ASSERT_TRUE(platform::SaveDriveTableForTesting(drives));
    config().app_info_source = app_info;
    config().disk_space_required = 10 * kGiB;
    config().InitDefaultDirectory();
  }
  void TearDown() override {
    // Released first so no thread is left blocked in RequestAppInfo while the base class tears the
    // window down.
    app_info->Release();
    WindowTestBase::TearDown();
  }
  // Picks `folder` in the folder picker the next browse opens (typed path and Enter, then OK).
  void PickFolder(const std::wstring& folder) {
    // Registers the answer for the next picker modal rather than acting now, so it must be called
    // before the browse that opens the picker; the Enter press commits the typed path before OK.
    driver.OnModal(kPicker, [this, folder](ui::toolkit::WindowImplBase& picker) {
      ASSERT_TRUE(driver.Click(kPicker, L"path_label"));
      picker.FindControl<ui::toolkit::Edit>(L"path_label")->SetText(folder);
      ASSERT_TRUE(driver.Press(kPicker, ui::toolkit::Key::kEnter));
      driver.Click(kPicker, L"ok_btn");
    });
  }
  void RefreshAndWait(InstallWindow& w) {
    // Callers clear left_space_label first; otherwise text from an earlier refresh would end the
    // wait at once.
    w.RefreshFreeSpace();
    driver.PumpUntilIdle();
    ASSERT_TRUE(PumpUntil([&] { return !Read(L"left_space_label").text.empty(); }));
  }

  // One per test and shared with the configuration, so the window and the test act on the same
  // object.
  std::shared_ptr<HeldAppInfo> app_info = std::make_shared<HeldAppInfo>();
};

// Traces the data folder derived from each typed install folder: "D:\\Games\\Kestrun" gives the
// sibling "D:\\Games\\KestrunData", a trailing backslash puts the data inside the install folder,
// the root "D:\\" gives "D:\\KestrunData", and downloads always go to the data folder plus
// "\\Component".
TEST_F(StartTest, StartFixesTheFoldersAndOptionsAndReportsTheChoices) {
  struct Case {
    std::wstring install, data;
  };
  const Case cases[] = {{L"D:\\Kestrun", L"D:\\KestrunData"},
                        {L"D:\\Games\\Kestrun", L"D:\\Games\\KestrunData"},
                        {L"D:\\Kestrun\\", L"D:\\Kestrun\\KestrunData"},
                        {L"D:\\", L"D:\\KestrunData"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::NarrowUtf8(c.install));
    // A fresh event record per case, so the single-event counts below hold for each case on its
    // own.
    NewReporter();
    InstallWindow& w = Open(kStartCard);
    auto work = std::make_shared<RanWork>(window);
    w.SetWork(work);
    window->FindControl<ui::toolkit::Edit>(L"install_path_edit")->SetText(c.install);
    window->FindControl<ui::toolkit::Option>(L"start_menu_option")->Selected(true, false);
    window->FindControl<ui::toolkit::Option>(L"desktop_link_option")->Selected(false, false);
    window->FindControl<ui::toolkit::Option>(L"auto_start_option")->Selected(true, false);
    // The folder and the three options are read from the controls at this call, so they are set
    // beforehand.
    w.StartInstall();
    EXPECT_EQ(w.current_card(), kInstallingCard);
    EXPECT_EQ(config().GetInstallDirectory(), c.install);
    EXPECT_EQ(config().GetDataDirectory(), c.data);
    EXPECT_EQ(config().GetDownloadDirectory(), c.data + L"\\Component");
    EXPECT_EQ(config().GetCreateStartMenuLink(), 1);
    EXPECT_EQ(config().GetCreateDesktopLink(), 0);
    EXPECT_EQ(config().GetInstallConfig().auto_start_market, 1);
    // The work runs asynchronously, so its run is awaited rather than checked at once.
    ASSERT_TRUE(PumpUntil([&] { return work->runs.load() == 1; }));

    const auto clicks = Clicks("install_btn");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].at("card_id"), "install_start_card");
    EXPECT_EQ(clicks[0].at("setup_create_start_menu_link"), "enable");
    EXPECT_EQ(clicks[0].at("setup_create_desktop_link"), "disable");
    EXPECT_EQ(clicks[0].at("setup_auto_start_market"), "enable");
    const auto stages = Events("installer_stage");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].params.at("state"), "4");
    const auto disk = Events("install_to_disk_event");
    ASSERT_EQ(disk.size(), 1u);
    // D: is the HDD in SetUp, and drive_current_storage is its 100 GiB total, 107374182400, not
    // its free space.
    EXPECT_EQ(disk[0].params.at("is_ssd"), "0");
    EXPECT_EQ(disk[0].params.at("is_recommended_drive_letter"), "0");  // C: is the default disk
    EXPECT_EQ(disk[0].params.at("pkgname"), "com.corvane.sample");
    EXPECT_EQ(disk[0].params.at("drive_current_storage"), std::to_string(100 * kGiB));

    w.StartInstall();  // the task starts once
    // Gives a second run time to show up before the count is checked to still be 1.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(work->runs.load(), 1);
    // Closes this window so the next case's Open builds a new one.
    window.reset();
  }
}

// A folder typed with a line break and a tab is never taken: the install goes to the default
// folders, and nothing is made at the typed one.
TEST_F(StartTest, ATypedFolderWithAControlCharacterIsRefused) {
  InstallWindow& w = Open(kStartCard);
  auto work = std::make_shared<RanWork>(window);
  w.SetWork(work);
  window->FindControl<ui::toolkit::Edit>(L"install_path_edit")->SetText(L"D:\\Data\n-\tD:\\Other\\Kestrun");
  w.StartInstall();
  // The fallback is the default folder on C:, the disk SetUp's drive table makes the default.
  const app::InstallFolders fallback = app::FoldersOf(app::DefaultInstallDirectory(L'C'));
  EXPECT_EQ(config().GetInstallDirectory(), fallback.install);
  EXPECT_EQ(config().GetDataDirectory(), fallback.data);
  EXPECT_EQ(config().GetDownloadDirectory(), fallback.download);
  // The part before the line break must not exist on the host either, so no partial folder is
  // made.
  EXPECT_FALSE(std::filesystem::exists(platform::HostPath(L"D:\\Data\n-\tD:")));
  ASSERT_TRUE(PumpUntil([&] { return work->runs.load() == 1; }));
  window.reset();
}

// A channel may turn any of the three options off: the boxes show its choice before any click, and
// an install started without a click keeps it.
TEST_F(StartTest, TheOptionsShowTheChannelsChoiceBeforeAnyClick) {
  struct Case {
    std::int32_t start_menu, desktop, auto_start;
  };
  // Covers all off, all on and mixed choices, each taken from the configuration alone.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 0}, Case{1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.start_menu << c.desktop << c.auto_start);
    NewReporter();
    // Set before Open so the custom card is built with the channel's choice.
    config().UpdateInstallConfig([&](app::InstallConfig& i) {
      i.create_start_menu_link = c.start_menu;
      i.create_desktop_link = c.desktop;
      i.auto_start_market = c.auto_start;
    });
    InstallWindow& w = Open(kCustomCard);
    EXPECT_EQ(Read(L"start_menu_option").selected, c.start_menu == 1);
    EXPECT_EQ(Read(L"desktop_link_option").selected, c.desktop == 1);
    EXPECT_EQ(Read(L"auto_start_option").selected, c.auto_start == 1);

    auto work = std::make_shared<RanWork>(window);
    w.SetWork(work);
    w.StartInstall();
    EXPECT_EQ(config().GetCreateStartMenuLink(), c.start_menu);
    EXPECT_EQ(config().GetCreateDesktopLink(), c.desktop);
    EXPECT_EQ(config().GetInstallConfig().auto_start_market, c.auto_start);
    // Showing the choice is no click of the user's.
    for (const char* option : {"start_menu_option", "desktop_link_option", "auto_start_option"}) {
      EXPECT_TRUE(Clicks(option).empty()) << option;
    }
    ASSERT_TRUE(PumpUntil([&] { return work->runs.load() == 1; }));
    window.reset();
  }
}

// Without SetWork no task runs, yet the run still reaches completion and the window closes by
// itself, and no disk event is reported.
TEST_F(StartTest, NoWorkObjectShowsTheInstallStepAndCompletes) {
  InstallWindow& w = Open(kStartCard);
  w.StartInstall();
  EXPECT_EQ(w.current_card(), kInstallingCard);
  ASSERT_TRUE(PumpUntil([&] { return !WindowOpen(); }));  // 6 then 8: the completion ends the run
  EXPECT_TRUE(Events("install_to_disk_event").empty());
}

TEST_F(StartTest, ClientTypeOneOnAnInstalledStoreIsRefused) {
  // With the store left installed and client type 1, starting shows a refusal box, closes the
  // window and never sets progress.
  engine::testing::LeaveStoreInstalled();
  ASSERT_TRUE(app::SetClientType(1));
  InstallWindow& w = Open(kStartCard);
  BoxSeen seen;
  // Registered before StartInstall because the box is modal and would otherwise wait for an
  // answer.
  AnswerBox(seen);
  w.StartInstall();
  EXPECT_EQ(seen.title, L"环境检测不支持");
  EXPECT_EQ(seen.content, L"当前设备无法运行软件，期待您再次回来");
  EXPECT_FALSE(WindowOpen());
  driver.PumpUntilIdle();
  EXPECT_EQ(engine::testing::Occurrences(engine::testing::ReadLog(), "set progress"), 0u);
}

// The handler stores the opposite of the option's current selection and reports that new value:
// desktop starts selected, so the first click stores 0 and reports "disable", the second stores 1
// and reports "enable".
TEST_F(StartTest, TogglesFlipTheirFieldAndReportEachClick) {
  InstallWindow& w = Open();
  // Cleared so the later check shows that the handler set it.
  config().desktop_link_toggled = false;
  auto* desktop = window->FindControl<ui::toolkit::Option>(L"desktop_link_option");
  ASSERT_TRUE(desktop);
  desktop->Selected(true, false);
  for (int i = 0; i < 2; ++i) {
    w.OnToggleDesktopLinkOption();
    desktop->Selected(!desktop->IsSelected(), false);  // the option toggles after its click
  }
  EXPECT_EQ(config().GetCreateDesktopLink(), 1);
  EXPECT_TRUE(config().desktop_link_toggled.load());
  const auto clicks = Clicks("desktop_link_option");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].at("setup"), "disable");
  EXPECT_EQ(clicks[1].at("setup"), "enable");
  EXPECT_EQ(clicks[0].at("card_id"), "custom_install_card");

  window->FindControl<ui::toolkit::Option>(L"start_menu_option")->Selected(false, false);
  w.OnToggleStartMenuOption();
  EXPECT_EQ(config().GetCreateStartMenuLink(), 1);
  window->FindControl<ui::toolkit::Option>(L"auto_start_option")->Selected(true, false);
  w.OnToggleAutoStartOption();
  EXPECT_EQ(config().GetInstallConfig().auto_start_market, 0);
  EXPECT_EQ(Clicks("start_menu_option").at(0).at("setup"), "enable");
  EXPECT_EQ(Clicks("auto_start_option").at(0).at("setup"), "disable");
}

// The cases run in order on one window: after the HDD pick, the refused FAT32 and shared folders
// and the cancel all leave D:\\Apps\\Kestrun in place.
TEST_F(StartTest, BrowseChecksTheVolumeAndAdvisesAnSsd) {
  struct Case {
    const char* name;
    std::optional<std::wstring> pick;  // none: cancel
    std::wstring path;                 // the install path afterwards
    const char* box;                   // the card shown, or none
    std::wstring disk;                 // disk label afterwards
  };
  ASSERT_TRUE(platform::CreateDirectories(L"E:\\Games"));
  ASSERT_TRUE(platform::CreateDirectories(L"E:\\Shared"));
  // Full permissions make E:\\Shared a folder other users may write, which the browse check
  // refuses.
  std::filesystem::permissions(platform::HostPath(L"E:\\Shared"), std::filesystem::perms::all);
  const Case cases[] = {
      {"SSD folder", L"E:\\Games", L"E:\\Games\\Kestrun", nullptr, L"SSD"},
      {"HDD while C: is recommended", L"D:\\Apps", L"D:\\Apps\\Kestrun", "install_ssd_tip_card", L"HDD"},
      {"FAT32 keeps the location", L"F:\\Games", L"D:\\Apps\\Kestrun", "removeable_tip_card", L"HDD"},
      {"a folder anyone may write keeps the location", L"E:\\Shared", L"D:\\Apps\\Kestrun", "install_folder_tip_card",
       L"HDD"},
      {"cancel", std::nullopt, L"D:\\Apps\\Kestrun", nullptr, L"HDD"},
  };
  InstallWindow& w = Open(kCustomCard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReporter();
    if (c.pick) {
      ASSERT_TRUE(platform::CreateDirectories(*c.pick));
      PickFolder(*c.pick);
    } else {
      driver.AnswerModal(kPicker, L"cancel_btn");
    }
    BoxSeen seen;
    // Only cases that expect a box script an answer; PendingAnswers of 0 afterwards shows every
    // scripted answer was used.
    if (c.box) AnswerBox(seen);
    w.OnClickButtonBrowse();
    driver.PumpUntilIdle();
    EXPECT_EQ(driver.PendingAnswers(), 0u);
    EXPECT_EQ(Read(L"install_path_edit").text, c.path);
    EXPECT_EQ(Read(L"disk_label").text, c.disk);
    const auto imps = Events("jq_imp");
    // A box counts as shown when a jq_imp event carries its card id.
    const bool box_shown = std::any_of(imps.begin(), imps.end(), [&](const auto& e) {
      return c.box && e.params.at("card_id") == c.box;
    });
    EXPECT_EQ(box_shown, c.box != nullptr);
    if (c.box && std::string(c.box) == "install_ssd_tip_card") {
      EXPECT_EQ(seen.content, L"该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验");
    }
    if (c.box && std::string(c.box) == "install_folder_tip_card") {
      EXPECT_NE(seen.content.find(L"该目录可被其他用户修改"), std::wstring::npos);
    }
    if (c.box && std::string(c.box) == "removeable_tip_card") {
      EXPECT_NE(seen.content.find(L"该目录所在的F盘不是 NTFS 格式分区"), std::wstring::npos);
    }
    EXPECT_EQ(Clicks("browse_btn").size(), 1u);
  }
  ASSERT_TRUE(PumpUntil([&] { return !Read(L"left_space_label").text.empty(); }));
}

TEST_F(StartTest, AnHddLetterAmongTheSsdLettersGetsNoAdvice) {
  // E: is an SSD without enough space: C: is recommended, but E: is among the SSD letters.
  ASSERT_TRUE(platform::CreateDirectories(L"E:\\Apps"));
  // E: has 5 GiB free against 10 GiB required, so it is not the recommended disk, yet picking it
  // shows no SSD advice.
  InstallWindow& w = Open();
  PickFolder(L"E:\\Apps");
  w.OnClickButtonBrowse();
  driver.PumpUntilIdle();
  EXPECT_EQ(Read(L"install_path_edit").text, L"E:\\Apps\\Kestrun");
  for (const auto& e : Events("jq_imp")) EXPECT_NE(e.params.at("card_id"), "install_ssd_tip_card");
}

// C: has 50 GiB free: a 50 GiB requirement is met and shows grey, one byte more is not met and
// shows red.
TEST_F(StartTest, FreeSpaceEqualToTheRequirementIsEnough) {
  struct Case {
    std::uint64_t required;
    ui::toolkit::Argb colour;
    bool sufficient;
  };
  InstallWindow& w = Open();
  ASSERT_TRUE(window->FindControl<ui::toolkit::Container>(L"space_info_layout")->IsVisible());
  for (const Case c : {Case{50 * kGiB, 0xFF888888, true}, Case{50 * kGiB + 1, 0xFFFF5F5D, false}}) {
    config().disk_space_required = c.required;
    // Cleared so RefreshAndWait waits for this refresh's text, not the previous case's.
    window->FindControl<ui::toolkit::Label>(L"left_space_label")->SetText(L"");
    RefreshAndWait(w);
    EXPECT_EQ(window->FindControl<ui::toolkit::Label>(L"left_space_label")->GetTextColorForTesting(), c.colour);
    EXPECT_EQ(w.space_sufficient(), c.sufficient);
  }
}

// Only a configuration without the application information asks the server for it; each test
// process starts without it, and this test makes its window before any refresh.
TEST_F(WindowTestBase, AHeldAppInfoRequestNeverStopsTheWindow) {
  // The reply is kept per process; once it is present no request is made and the hold would test
  // nothing.
  if (!config().GetAppInfoReply().empty()) GTEST_SKIP() << "the process already has the application information";
  auto app_info = std::make_shared<HeldAppInfo>();
  // Held before Open, so the first request the window makes blocks on the source.
  app_info->Hold();
  config().app_info_source = app_info;
  InstallWindow& w = Open();
  const auto started = std::chrono::steady_clock::now();
  w.RefreshFreeSpace();
  w.RefreshFreeSpace();  // one at a time: the second follows the first
  // The request is held until the end of the test: the window never waits for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
  // Timers, clicks and events are answered meanwhile.
  driver.Advance(3000);
  w.OnToggleDesktopLinkOption();
  EXPECT_EQ(Clicks("desktop_link_option").size(), 1u);
  // A progress update with code 3 is shown with the percent to two decimals, even while the
  // request is blocked.
  w.OnInstallCtrl({.code = 3, .percent = 10.0});
  driver.PumpUntilIdle();
  EXPECT_EQ(Read(L"installing_precent_label").text, L"10.00% 正在下载Lumora组件，请稍候...");
  // One request arrived despite two refreshes.
  ASSERT_TRUE(PumpUntil([&] { return app_info->requests.load() == 1; }));
  app_info->Release();
  // Cleared so the wait below sees the refresh that runs once the request is released.
  window->FindControl<ui::toolkit::Label>(L"left_space_label")->SetText(L"");
  ASSERT_TRUE(PumpUntil([&] { return !Read(L"left_space_label").text.empty(); }));
  // The released reply's 10737418240 bytes, i.e. 10 GiB, is stored as the requirement.
  EXPECT_EQ(config().disk_space_required.load(), 10 * kGiB);
}

}  // namespace
}  // namespace ui::installer
