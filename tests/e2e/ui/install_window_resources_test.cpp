// The window's resources: image choice, the application detail and icon, the carousel downloads and
// the disk texts, against the devserver and the sandbox's drives.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/text.h"
#include "net/api/installer_update.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/resource_zip.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "sandbox_env.h"
#include "ui/toolkit/image.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/window_pages_setup.h"

namespace ui::installer::testing {
namespace {

// ResourcesTest adds no members of its own; it gives these cases WindowPagesTest's setup under
// their own suite name, and each case sets the config state it needs before it builds a window.
class ResourcesTest : public WindowPagesTest {};

// The application information is not asked for: the disk list is the test's.
class NoAppInfo : public app::AppInfoSource {
 public:
  // Ignores the id it is given and answers nullopt for every request, so a lookup through this
  // source never yields application information.
  std::optional<std::string> RequestAppInfo(const std::string&) override { return std::nullopt; }
};

// Units step by 1024 and the value always shows two decimals. A value stays in the lower unit
// until it reaches a full 1024 of the next: 2^20 − 1 bytes is 1048575 / 1024 = 1023.999 KB, which
// prints rounded as 1024.00 KB rather than 1.00 MB. (2^40 + 2^39) bytes is 1.5 × 2^40 and gives
// 1.50 TB.
TEST(FormatSizeTextTest, UnitsAndBoundaries) {
  const std::pair<std::uint64_t, const wchar_t*> cases[] = {
      {0, L"0.00 B"},
      {1023, L"1023.00 B"},
      {1024, L"1.00 KB"},
      {(1ull << 20) - 1, L"1024.00 KB"},
      {3ull << 20, L"3.00 MB"},
      {3ull << 30, L"3.00 GB"},
      {(1ull << 40) + (1ull << 39), L"1.50 TB"},
  };
  // Streaming the byte count into the failure message shows which row failed.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSizeText(bytes), text) << bytes;
}

// With no store planted, the device check reports supported.
TEST_F(ResourcesTest, DeviceCheckWithoutAStoreIsSupported) { EXPECT_TRUE(SupportsDeviceCheck()); }

TEST_F(ResourcesTest, DeviceCheckNeedsStore3_0_91) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"3.0.90.9", false}, {L"3.0.91.0", true}, {L"3.1.0.0", true}, {L"2.9.99.99", false}};
  for (const auto& [version, supported] : cases) {
    // Each row replaces the planted store version, so each check sees only that row's version.
    PlantStore(version, true);
    EXPECT_EQ(SupportsDeviceCheck(), supported) << base::WideToUtf8(version);
  }
}

TEST_F(ResourcesTest, DiskRecordOfADirectory) {
  // Drive E exists in the sandbox but is left out of machine_->disks, so lookups under E take the
  // path that builds a record from the directory itself.
  testsupport::AddDrives(L"E");
  // D has only 100 bytes free and is USB. C has 5 GiB free of 100 GiB, is an SSD and is already
  // marked enough. These numbers drive the texts checked at the end.
  machine_->disks = {{.root = L"C:/", .total = 100ull << 30, .free = 5ull << 30, .ssd = true, .enough = true},
                     {.root = L"D:/", .total = 1ull << 30, .free = 100, .usb = true}};
  // The source is set before the refresh so that RefreshDiskList runs with it.
  config().app_info_source = std::make_shared<NoAppInfo>();
  config().RefreshDiskList();
  // The 1 GiB requirement is what E's enough flag is compared against below, and what D's 100 free
  // bytes fall short of.
  config().disk_space_required = 1ull << 30;
  auto window = engine::MakeInstallNotify<PagesWindow>();

  // "D:\\Games" finds the "D:/" entry although it uses backslashes. The stored record comes back
  // as is, with its 100 free bytes and its USB flag.
  const app::DiskInfo d = window->GetDirectoryDiskInfo(L"D:\\Games");
  EXPECT_EQ(d.root, L"D:/");
  EXPECT_EQ(d.free, 100u);
  EXPECT_TRUE(d.usb);
  // The drive letter is compared as stored: a lower-case one names no entry.
  EXPECT_EQ(window->GetDirectoryDiskInfo(L"d:\\Games").root, L"d:\\Games");

  // No entry for E: a record made for the directory itself.
  const app::DiskInfo e = window->GetDirectoryDiskInfo(L"E:\\Games");
  // For a drive with no entry, root holds the whole directory string, not a drive root.
  EXPECT_EQ(e.root, L"E:\\Games");
  // E's sizes come from the live sandbox drive, so only positivity is checked, and enough is
  // recomputed with the same free >= required rule.
  EXPECT_GT(e.total, 0u);
  EXPECT_GT(e.free, 0u);
  EXPECT_EQ(e.enough, e.free >= (1ull << 30));

  // An empty directory yields an all-empty record: empty root, nothing free, not enough. It also
  // leaves the log line checked at the end.
  const app::DiskInfo none = window->GetDirectoryDiskInfo(L"");
  EXPECT_EQ(none.root, L"");
  EXPECT_EQ(none.free, 0u);
  EXPECT_FALSE(none.enough);

  // The text's prefix depends on whether free space meets disk_space_required. D's 100 B falls
  // short of 1 GiB, while C's 5 GiB meets it.
  EXPECT_EQ(window->FormatFreeSpaceText(L"D:\\Games"), L"剩余100.00 B");
  EXPECT_EQ(window->FormatFreeSpaceText(L"C:\\Games"), L"可用空间5.00 GB");
  config().disk_space_required = 5ull << 30;  // exactly the free bytes: enough
  EXPECT_EQ(window->FormatFreeSpaceText(L"C:\\Games"), L"可用空间5.00 GB");

  // Each of the two fallbacks, the empty directory and the unlisted E, writes its own log line.
  // That proves the records came from those paths and not from a listed entry.
  const std::string log = engine::testing::ReadLog();
  EXPECT_NE(log.find("install_directory empty!"), std::string::npos);
  EXPECT_NE(log.find("not found in disk_info_list. install_directory:E:\\Games"), std::string::npos);
}

// Each row sets use_outer_resource, the app id and the source trace, plants or removes the outer
// file, and checks which of the outer file, the archive's app image or the default ChooseResources
// returns.
TEST_F(ResourcesTest, ImageChoiceAndTheInstallButtonsImages) {
  struct Case {
    const char* name;
    std::string app_id;
    bool outer_option;
    bool outer_file;
    std::string source_trace;
    std::wstring app_image;
    std::wstring expected;  // "outer": the outer file's path
  };
  const std::wstring app_btn = L"img/main_app_btn_normal.png";
  // The rows trace the precedence. The outer file wins only when the option is on and the file
  // exists. Otherwise the app image is used, unless there is no target app, the store SDK source
  // trace is set, or the archive lacks the image; then the default is used.
  const Case cases[] = {
      {"outer file wins", "com.corvane.sample", true, true, "", app_btn, L"outer"},
      {"outer option without the file: the archive's app image", "com.corvane.sample", true, false, "", app_btn, app_btn},
      {"outer file present but the option off", "com.corvane.sample", false, true, "", app_btn, app_btn},
      {"store SDK source: the default", "com.corvane.sample", false, false, "DevevEza", app_btn,
       L"img/main_btn_normal.png"},
      {"no target app: the default", "", true, false, "", app_btn, L"img/main_btn_normal.png"},
      {"an image the archive lacks: the default", "com.corvane.sample", false, false, "", L"img/absent.png",
       L"img/main_btn_normal.png"},
      {"a hostile id names no outer file", "..\\..\\evil", true, false, "", app_btn, app_btn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config().use_outer_resource = c.outer_option;
    config().UpdateInstallConfig([&](app::InstallConfig& i) {
      i.app_id = c.app_id;
      i.source_trace = c.source_trace;
    });
    // The outer path is always built for com.corvane.sample. Rows with an empty id or a
    // parent-segment id therefore show that this planted location is not consulted for them.
    const std::wstring outer = net::GetInstallerResPath("com.corvane.sample", base::WideToUtf8(c.app_image));
    // Removing the file first stops a file planted by an earlier row from leaking into this one.
    platform::RemoveFile(outer);
    if (c.outer_file) {
      ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(outer)));
      ASSERT_TRUE(platform::WriteFileBytes(outer, "png"));
    }
    // A fresh window per row reads that row's config.
    auto window = MakeWindow();
    EXPECT_EQ(window->ChooseResources(c.app_image, L"img/main_btn_normal.png"),
              c.expected == L"outer" ? outer : c.expected);
    window->DestroyWindow();
  }
  // The last file planted is removed so that no outer image remains for later tests.
  platform::RemoveFile(net::GetInstallerResPath("com.corvane.sample", "img/main_app_btn_normal.png"));

  // A target application gives the button the archive's app images; the colours and state follow
  // every call.
  config().use_outer_resource = false;
  config().UpdateInstallConfig([](app::InstallConfig& i) {
    i.app_id = "com.corvane.sample";
    i.source_trace = "";
  });
  auto window = MakeWindow();
  auto* button = window->FindControl<ui::toolkit::Button>(L"install_btn");
  // The button images are read after enabling. Hot and pushed both use the hover image, while
  // normal and disabled have their own files from the same app image set.
  window->SetInstallButtonEnabled(true);
  EXPECT_TRUE(button->IsEnabled());
  EXPECT_EQ(button->GetNormalImageForTesting(), L"img/main_app_btn_normal.png");
  EXPECT_EQ(button->GetHotImageForTesting(), L"img/main_app_btn_hover.png");
  EXPECT_EQ(button->GetPushedImageForTesting(), L"img/main_app_btn_hover.png");
  EXPECT_EQ(button->GetDisabledImageForTesting(), L"img/main_app_btn_disable.png");
  EXPECT_EQ(button->GetTextColorForTesting(), 0xFFFFFFFFu);
  // Disabling goes through the same call, and the button's enabled state follows it.
  window->SetInstallButtonEnabled(false);
  EXPECT_FALSE(button->IsEnabled());
  window->DestroyWindow();
}

// Each row chooses an app id and what the devserver serves as the icon. It then builds a window
// and checks whether the detail was asked for, the title, display name and app type it set, and
// the icon path, file and label background.
TEST_F(ResourcesTest, ApplicationDetailAndIcon) {
  struct Case {
    const char* name;
    std::string app_id;
    std::string icon_bytes;  // "" serves none (404); "png" a real picture
    bool detail_request;
    bool icon;
  };
  const Case cases[] = {
      {"detail and icon", "com.corvane.sample", "png", true, true},
      {"an icon that does not decode counts as not downloaded", "com.corvane.broken", "not a picture", true, false},
      {"no icon on the server", "com.corvane.missing", "", true, false},
      {"a store SDK package asks for nothing", "com.deveveza.install.sample", "png", false, false},
      {"a hostile id gets its detail but no icon file", "..\\evil", "png", true, false},
  };
  // A handed-over app is what makes the window's constructor ask for the detail, so this stays on
  // for every row.
  config().app_handed_over = true;
  // Downloaded icons are expected in this folder, named "<app_id>.png".
  const std::wstring resources = app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The display name and type are reset each row because a detail response overwrites them. The
    // rows that ask expect "Sample Game" and type 1 afterwards.
    config().SetDisplayName("Configured");
    config().SetAppType(0);
    config().UpdateInstallConfig([&](app::InstallConfig& i) { i.app_id = c.app_id; });
    // Removing the previous row's icon makes the empty-bytes row get a 404.
    fs::remove(files_ / "img/downloader_logo.png");
    if (c.icon_bytes == "png") {
      ServePicture("img/downloader_logo.png");
    } else if (!c.icon_bytes.empty()) {
      ServeBytes("img/downloader_logo.png", c.icon_bytes);
    }
    // Clearing the request log limits the scan below to this window's requests.
    server_.ClearRequests();

    auto window = MakeWindow();  // the constructor fetches the detail of a handed-over app
    bool asked = false;
    // Any request whose path ends with the detail endpoint counts as asking.
    for (const auto& request : server_.Requests()) asked |= request.path.ends_with("daruv_get_app_detail");
    EXPECT_EQ(asked, c.detail_request);
    EXPECT_EQ(window->window_title(), c.detail_request ? L"Sample Game" : L"Configured");
    EXPECT_EQ(config().GetDisplayName(), c.detail_request ? "Sample Game" : "Configured");
    EXPECT_EQ(config().GetAppType(), c.detail_request ? 1 : 0);
    const std::wstring icon = platform::PathJoin(resources, base::Utf8ToWide(c.app_id) + L".png");
    EXPECT_EQ(window->icon_path(), c.icon ? icon : L"");
    EXPECT_EQ(platform::PathExists(icon), c.icon);
    // Without an icon, the label falls back to the bundled img/sdk_lmr.png.
    EXPECT_EQ(window->FindControl<ui::toolkit::Label>(L"app_label")->GetBkImageForTesting(), c.icon ? icon : L"img/sdk_lmr.png");
    window->DestroyWindow();
  }
  // Nothing was written beside the resource folder.
  EXPECT_FALSE(platform::PathExists(platform::PathJoin(platform::PathParent(resources), L"evil.png")));
  const std::string log = engine::testing::ReadLog();
  // Three of the four rows that ask for the detail end without an icon: the broken picture, the
  // missing one and the parent-segment id. Each logs the icon failure once. The early-return line
  // appears exactly once across all five rows.
  EXPECT_EQ(engine::testing::Occurrences(log, "FetchAppDetail get icon failed."), 3u);
  EXPECT_EQ(engine::testing::Occurrences(log, "FetchAppDetail return."), 1u);
}

// Both flags are on and an outer logo is planted. The label must show that logo even though the
// detail's icon was downloaded too.
TEST_F(ResourcesTest, AnOuterLogoWinsOverTheDetail) {
  config().app_handed_over = true;
  config().use_outer_resource = true;
  // The outer logo sits at the app's installer resource path under img/app_logo.png.
  const std::wstring logo = net::GetInstallerResPath("com.corvane.sample", "img/app_logo.png");
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(logo)));
  ASSERT_TRUE(platform::WriteFileBytes(logo, "png"));
  auto window = MakeWindow();
  EXPECT_FALSE(window->icon_path().empty());  // the detail's icon came, yet the outer logo shows
  EXPECT_EQ(window->FindControl<ui::toolkit::Label>(L"app_label")->GetBkImageForTesting(), logo);
  window->DestroyWindow();

  // Once the logo is removed, a new window's label falls back to the downloaded icon path.
  platform::RemoveFile(logo);
  window = MakeWindow();
  EXPECT_EQ(window->FindControl<ui::toolkit::Label>(L"app_label")->GetBkImageForTesting(), window->icon_path());
  window->DestroyWindow();
  const std::string log = engine::testing::ReadLog();
  EXPECT_NE(log.find("logo exist. use it"), std::string::npos);
  // The log texts are matched exactly as the code emits them, including their spelling.
  EXPECT_NE(log.find("warning. logo not exit. ec 0"), std::string::npos);
}

// Four URLs: two decodable pictures, one whose bytes do not decode, and one the server does not
// have. The expectations follow each index.
TEST_F(ResourcesTest, CarouselDownloadsIntoAFreshFolder) {
  ServePicture("pics/a.png");
  ServePicture("pics/b.png");
  ServeBytes("pics/bad.png", "GIF89a but nothing else");
  LoadCarouselConfig("com.corvane.sample", {server_.Url("/pics/a.png"), server_.Url("/pics/b.png"),
                                            server_.Url("/pics/bad.png"), server_.Url("/pics/none.png")});
  // The carousel folder is named from the app id under the install-resources temp folder.
  const std::wstring folder =
      platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources), L"2101_com.corvane.sample");
  ASSERT_TRUE(platform::CreateDirectories(folder));
  // The stale file shows that the loader empties its folder before it downloads.
  ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\stale.png", "old"));
  // The first picture's primary download fails; the fallback stack fetches it.
  devserver::FileFaults faults;
  // fail_first = 1 makes the first file request fail, so a.png needs a second request. That second
  // request is counted at the end.
  faults.fail_first = 1;
  server_.SetFileFaults(faults);

  // The loader is called directly on the test thread, so its results are in config as soon as it
  // returns.
  InstallWindow::CarouselLoaderThread();

  const auto images = config().GetCarouselImages();
  EXPECT_TRUE(images[0].ready);
  EXPECT_EQ(images[0].local_path, folder + L"\\carousel_0.png");
  EXPECT_TRUE(images[1].ready);
  EXPECT_EQ(images[1].local_path, folder + L"\\carousel_1.png");
  // A download that does not decode is not ready and has an empty local path, and its
  // carousel_2.png is not left on disk.
  EXPECT_FALSE(images[2].ready);
  EXPECT_EQ(images[2].local_path, L"");
  EXPECT_FALSE(images[3].ready);
  EXPECT_FALSE(platform::PathExists(folder + L"\\stale.png"));
  EXPECT_FALSE(platform::PathExists(folder + L"\\carousel_2.png"));
  // The saved file must decode, not merely exist.
  EXPECT_TRUE(ui::toolkit::LoadImage(images[1].local_path));
  int picture_requests = 0;
  for (const auto& request : server_.Requests()) picture_requests += request.path == "/pics/a.png";
  // Two requests for a.png: the failed primary one and the fallback that fetched it.
  EXPECT_EQ(picture_requests, 2);
}

// An app id made of parent-directory segments is not used in the folder name. The folder uses
// "Kestrun" after the same prefix instead.
TEST_F(ResourcesTest, AHostileAppIdNamesNoCarouselFolder) {
  ServePicture("pics/a.png");
  LoadCarouselConfig("..\\..\\evil", {server_.Url("/pics/a.png")});
  InstallWindow::CarouselLoaderThread();
  const auto images = config().GetCarouselImages();
  ASSERT_TRUE(images[0].ready);
  EXPECT_EQ(images[0].local_path,
            platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources), L"2101_Kestrun\\carousel_0.png"));
}

// An elevated run keeps the pictures it downloads where only root can change them, and decodes no
// picture file the user's account could have swapped in: it paints only the bytes it downloaded.
TEST_F(ResourcesTest, AnElevatedRunDecodesOnlyThePicturesItDownloadedItself) {
  // Both the real uid and the platform's elevation check must show root, otherwise the ownership
  // contrast below cannot be made.
  if (geteuid() != 0 || !platform::IsElevated()) GTEST_SKIP() << "needs root to play the user by another account";
  // A separate sandbox account plays the user, so the user's files have an owner other than root.
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  platform::LayOutSandbox();
  ServePicture("pics/a.png");
  LoadCarouselConfig("com.corvane.sample", {server_.Url("/pics/a.png")});
  InstallWindow::CarouselLoaderThread();
  const auto images = config().GetCarouselImages();
  ASSERT_TRUE(images[0].ready);
  std::string why;
  // OpenCodeFile succeeding is taken to mean the user's account cannot change the file. `why`
  // carries its reason into the failure message.
  EXPECT_TRUE(platform::OpenCodeFile(images[0].local_path, why)) << "the user can change it: " << why;
  const ui::toolkit::Surface painted = ui::toolkit::LoadImage(images[0].local_path);
  ASSERT_NE(painted, nullptr);
  // Comparing the width with the bundled sdk_lmr picture shows the downloaded bytes decoded to a
  // real image.
  EXPECT_EQ(painted->w, ui::toolkit::LoadImage(L"img/sdk_lmr.png")->w);

  // A picture in the user's temporary folder, the user's own: never decoded by root.
  const std::wstring users = platform::PathJoin(app::GetTempSubfolder(app::TempFolderId::kInstallResources), L"mine.png");
  // The same bundled bytes are written, then chowned to the sandbox user. Ownership and location
  // are therefore the only differences from the accepted file above.
  const auto picture = platform::GetResourceZip()->ReadItem("img/sdk_lmr.png");
  ASSERT_TRUE(picture && platform::WriteFileBytes(users, std::string(picture->begin(), picture->end())));
  ASSERT_EQ(::chown(platform::HostPath(users).c_str(), platform::SandboxUser().uid, platform::SandboxUser().gid), 0);
  // Both the direct load and the preload refuse the user-owned file.
  EXPECT_EQ(ui::toolkit::LoadImage(users), nullptr);
  EXPECT_FALSE(ui::toolkit::PreloadImage(users));
}

}  // namespace
}  // namespace ui::installer::testing
