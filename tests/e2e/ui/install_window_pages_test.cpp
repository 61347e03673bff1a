// The window's pages: the card switch with its sizes, backgrounds and reports, the start page and
// its skip, the logo card, the carousel and the install button's policy.
#include <string>
#include <thread>
#include <vector>

#include <fmt/xchar.h>
#include <gtest/gtest.h>

#include "app/install_state.h"
#include "base/text.h"
#include "net/api/installer_update.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/window_pages_setup.h"
#include "ui/toolkit/image.h"
#include "platform/window_registry.h"
#include "ui/toolkit/ui_context.h"

namespace ui::installer::testing {
namespace {

// The name of the feedback box window that AnswerModal closes in TitleBarInstallAndFeedbackClicks.
constexpr const wchar_t* kFeedbackBox = L"kestrun_install_feedback_box";

// Adds helpers for reported events, button art and centring geometry to the window-pages fixture.
// Tests that loop over cases call SetUp again before each case, so every case starts from the base
// fixture's state.
class PagesTest : public WindowPagesTest {
 protected:
  // Whether every reported element of that event and card carried this legacy flag (and some did).
  bool AllLegacy(const std::string& name, const std::string& card, const char* legacy) const {
    // Events with another name or card, or with no card_id, are skipped. The first matching event
    // without the flag, or with another value, gives false. seen must be above zero, so having no
    // matching event is false rather than vacuously true.
    int seen = 0;
    for (const auto& event : reporter_->Events()) {
      if (event.name != name || !event.params.count("card_id") || event.params.at("card_id") != card) continue;
      if (!event.params.count("legacy") || event.params.at("legacy") != legacy) return false;
      ++seen;
    }
    return seen > 0;
  }
  static std::wstring NormalImage(const PagesWindow& window, const wchar_t* name) {
    return window.FindControl<ui::toolkit::Button>(name)->GetNormalImageForTesting();
  }
  // Integer half of the client width; for the 664-pixel window this is 332.
  static int WindowCentre(const PagesWindow& window) { return window.GetClientRect().Width() / 2; }
  // Where a label's text is centred across: the middle of its box less its text padding.
  static int TextCentre(const ui::toolkit::Label& label) {
    // For example, a box from 200 to 464 with a left text padding of 20 and no right padding gives
    // (200 + 20 + 464) / 2 = 342.
    const ui::toolkit::Rect box = label.GetPos();
    const ui::toolkit::Padding text = label.GetTextPaddingForTesting();
    return (box.left + text.left + box.right - text.right) / 2;
  }
  // Only shown children count, so the check covers the line in whichever form it takes: 6 items
  // with the expander, 4 without. The midpoint of the first item's left edge and the last item's
  // right edge must equal the window's centre.
  void ExpectConsentLineCentred(std::size_t shown) {
    auto window = MakeWindow();
    window->ShowStartUI();
    window->EnsureLayout();
    const std::vector<ui::toolkit::Rect> line = ShownBoxes(*window, L"install_start_card");
    ASSERT_EQ(line.size(), shown);
    EXPECT_EQ((line.front().left + line.back().right) / 2, WindowCentre(*window));
    window->DestroyWindow();
  }
  void ExpectCustomRowsApartAndCentred(std::size_t shown) {
    auto window = MakeWindow();
    window->ShowStartUI();
    window->SwitchCard(kStartCard, kCustomCard, false);
    window->EnsureLayout();
    const std::vector<ui::toolkit::Rect> rows = ShownBoxes(*window, L"custom_install_card");
    ASSERT_EQ(rows.size(), shown);
    // The gap between rows is the next row's top minus the previous row's bottom, and it must be
    // at least 4 pixels.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i].top - rows[i - 1].bottom, 4) << "row " << i;
    const ui::toolkit::Rect card = driver.Read(kMain, L"custom_install_card").pos;
    const ui::toolkit::Rect consent = driver.Read(kMain, L"install_start_card").pos;
    // The custom card must reach the bottom of the client area, so the window height follows the
    // rows it shows.
    EXPECT_EQ(card.bottom, ClientHeight(*window));
    EXPECT_LE(rows.front().top - consent.bottom, 44);  // was 59: the rows sat at the bottom
    // The space above the first row must equal the space below the last, within 1 pixel, which
    // allows for an odd leftover pixel.
    EXPECT_NEAR(rows.front().top - card.top, card.bottom - rows.back().bottom, 1);
    // The card's background draws its separator along the card's top edge.
    const ui::toolkit::Surface art =
        ui::toolkit::DecodeImage(*platform::GetResourceZip()->ReadItem("img/bkg_custom_install.png"), ui::toolkit::ImageLimitsFromSettings());
    ASSERT_TRUE(art);
    // Rows start every pitch bytes and each pixel is a 32-bit word; the mask keeps only the low 24
    // bits, so alpha does not affect the comparison.
    const auto pixel = [&art](int x, int y) {
      return reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(art->pixels) + y * art->pitch)[x] &
             0xFFFFFF;
    };
    // The art is indexed with window coordinates: the row at the card's top must be the separator
    // colour and the row just above it white.
    EXPECT_EQ(pixel(WindowCentre(*window), card.top), 0xECEDF0u);
    EXPECT_EQ(pixel(WindowCentre(*window), card.top - 1), 0xFFFFFFu);
    window->DestroyWindow();
  }
  // The boxes of the shown children of a row or card, in order.
  static std::vector<ui::toolkit::Rect> ShownBoxes(const PagesWindow& window, const wchar_t* container) {
    std::vector<ui::toolkit::Rect> boxes;
    const auto* parent = window.FindControl<ui::toolkit::Container>(container);
    for (std::size_t i = 0; i < parent->GetCountForTesting(); ++i) {
      if (parent->GetItemAtForTesting(i)->IsShown()) boxes.push_back(parent->GetItemAtForTesting(i)->GetPos());
    }
    return boxes;
  }
};

TEST_F(PagesTest, CustomCardSizesAndTheWayBack) {
  struct Case {
    std::uint64_t required;
    std::int32_t ctrl;
    int height;
  };
  // Each of the space row (3ull << 30 = 3 GiB required) and the options panel (ctrl_flags 0) adds
  // 16 pixels: 564 with neither, 580 with one, 596 with both.
  for (const Case c : {Case{3ull << 30, 0, 596}, Case{3ull << 30, 2, 580}, Case{0, 0, 580}, Case{0, 2, 564}}) {
    SCOPED_TRACE(c.height);
    SetUp();
    config().disk_space_required = c.required;
    config().ctrl_flags = c.ctrl;
    auto window = MakeWindow();
    window->ShowStartUI();
    // Clicking the expander opens the custom card at the case's height, switches the background
    // and the expander's art, and reports one impression of the browse button.
    ASSERT_TRUE(driver.Click(kMain, L"expand_btn"));
    EXPECT_EQ(window->current_card(), kCustomCard);
    EXPECT_EQ(ClientHeight(*window), c.height);
    EXPECT_EQ(window->GetClientRect().Width(), 664);
    EXPECT_EQ(driver.Read(kMain, L"main_card").bk_image, L"img/bkg_custom_install.png");
    EXPECT_EQ(driver.Read(kMain, L"main_card").pos.Height(), c.height);
    EXPECT_EQ(NormalImage(*window, L"expand_btn"), L"img/expand_up_btn_normal.png");
    EXPECT_EQ(window->FindControl<ui::toolkit::Button>(L"expand_btn")->GetHotImageForTesting(), L"img/expand_up_btn_hover.png");
    EXPECT_TRUE(driver.Read(kMain, L"custom_install_card").shown);
    EXPECT_TRUE(driver.Read(kMain, L"browse_layout").shown);
    // The options panel is shown only when ctrl_flags is 0.
    EXPECT_EQ(driver.Read(kMain, L"options_panel").shown, c.ctrl == 0);
    EXPECT_EQ(Events("jq_imp", "custom_install_card", "browse_btn").size(), 1u);

    // The label takes the same way back: the height returns to 480, the main background and the
    // down art come back, and the browse impression is ended once.
    ASSERT_TRUE(driver.Click(kMain, L"expand_label"));
    EXPECT_EQ(window->current_card(), kStartCard);
    EXPECT_EQ(ClientHeight(*window), 480);
    EXPECT_EQ(driver.Read(kMain, L"main_card").bk_image, L"img/bkg_main.png");
    EXPECT_EQ(NormalImage(*window, L"expand_btn"), L"img/expand_down_btn_normal.png");
    EXPECT_FALSE(driver.Read(kMain, L"custom_install_card").shown);
    EXPECT_TRUE(driver.Read(kMain, L"install_start_card").shown);
    EXPECT_EQ(Events("jq_imp_end", "custom_install_card", "browse_btn").size(), 1u);
    // Both clicks are the start card's expand button.
    EXPECT_EQ(Events("jq_clck", "install_start_card", "expand_btn").size(), 2u);
    window->DestroyWindow();
  }
}

TEST_F(PagesTest, AStoreInstalledButNotFullyHidesTheLocationAndTheExpander) {
  // With the store planted as installed but not fully, both expander controls are hidden and a
  // click on the button has no effect.
  PlantStore(L"3.1.0.0", false);
  ASSERT_TRUE(app::IsAppStoreInstalledNotFully());
  config().ctrl_flags = 2;
  auto window = MakeWindow();
  window->ShowStartUI();
  EXPECT_FALSE(driver.Read(kMain, L"expand_btn").shown);
  EXPECT_FALSE(driver.Read(kMain, L"expand_label").shown);
  EXPECT_FALSE(driver.Click(kMain, L"expand_btn"));
  // A direct switch bypasses the hidden button; the card is then 512 high, with the location and
  // options rows hidden.
  window->SwitchCard(kStartCard, kCustomCard, false);
  EXPECT_EQ(ClientHeight(*window), 512);
  EXPECT_FALSE(driver.Read(kMain, L"browse_label").shown);
  EXPECT_FALSE(driver.Read(kMain, L"browse_layout").shown);
  EXPECT_FALSE(driver.Read(kMain, L"options_panel").shown);
  window->DestroyWindow();
}

TEST_F(PagesTest, ASwitchToTheSameCardDoesNothing) {
  auto window = MakeWindow();
  window->ShowStartUI();
  const std::size_t events = reporter_->Events().size();
  // Even the installing and complete cards switched to themselves report nothing, and the window
  // neither moves off the start card nor stops.
  for (const auto card : {kStartCard, kCustomCard, kInstallingCard, kCompleteCard}) window->SwitchCard(card, card, true);
  EXPECT_EQ(reporter_->Events().size(), events);
  EXPECT_EQ(window->current_card(), kStartCard);
  EXPECT_EQ(ClientHeight(*window), 480);
  EXPECT_FALSE(window->stopped());
  window->DestroyWindow();
}

TEST_F(PagesTest, InstallingCardRunsTheCarouselFromTheChosenDot) {
  struct Case {
    std::string_view from;
    bool legacy;
  };
  // The legacy flag passed to the switch reaches the ending of the start card's impression ("0"
  // from the start card, "1" from the custom card).
  for (const Case c : {Case{kStartCard, false}, Case{kCustomCard, true}}) {
    SCOPED_TRACE(c.from);
    SetUp();
    auto window = MakeWindow();
    window->ShowStartUI();
    // To leave from the custom card the window first has to be on it, so that case switches there
    // first.
    if (c.from == kCustomCard) window->SwitchCard(kStartCard, kCustomCard, false);
    window->SwitchCard(c.from, kInstallingCard, c.legacy);
    EXPECT_EQ(window->current_card(), kInstallingCard);
    EXPECT_EQ(ClientHeight(*window), 480);
    EXPECT_EQ(driver.Read(kMain, L"main_card").bk_image, L"img/bkg_main.png");
    EXPECT_FALSE(driver.Read(kMain, L"main_display_card").shown);
    EXPECT_FALSE(driver.Read(kMain, L"install_start_card").shown);
    EXPECT_FALSE(driver.Read(kMain, L"custom_install_card").shown);
    EXPECT_TRUE(driver.Read(kMain, L"installing_display_card").shown);
    EXPECT_TRUE(driver.Read(kMain, L"installing_card").shown);
    EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, L"img/carousel_0.png");
    EXPECT_TRUE(AllLegacy("jq_imp_end", "install_start_card", c.legacy ? "1" : "0"));
    // The browse impression is ended only when the window leaves the custom card.
    EXPECT_EQ(Events("jq_imp_end", "custom_install_card", "browse_btn").size(), c.from == kCustomCard ? 1u : 0u);
    EXPECT_EQ(Events("jq_imp", "installing_card", "feedback_icon").size(), 1u);

    // The carousel turns every 5000 ms: at 4999 ms it is still on page 0, and one more millisecond
    // moves it to page 1.
    driver.Advance(4999);
    EXPECT_EQ(window->carousel_page(), 0u);
    driver.Advance(1);
    EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, L"img/carousel_1.png");
    // A dot click jumps straight to its page and gives that dot the enabled art, while the dot
    // that was current gets the disabled art.
    ASSERT_TRUE(driver.Click(kMain, L"carousel_2_btn"));
    EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, L"img/carousel_2.png");
    EXPECT_EQ(NormalImage(*window, L"carousel_1_btn"), L"img/carousel_disable_btn.png");
    EXPECT_EQ(NormalImage(*window, L"carousel_2_btn"), L"img/carousel_enable_btn.png");
    // The timer keeps going from the clicked page: 2, then 3, then back to 0, so the built-in
    // carousel has four pages.
    const std::pair<int, const wchar_t*> pages[] = {{3, L"carousel_3_btn"}, {0, L"carousel_0_btn"}};
    for (const auto& [page, dot] : pages) {
      driver.Advance(5000);
      EXPECT_EQ(window->carousel_page(), static_cast<std::uint64_t>(page));
      EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, fmt::format(L"img/carousel_{}.png", page));
      EXPECT_EQ(NormalImage(*window, dot), L"img/carousel_enable_btn.png");
    }
    EXPECT_EQ(NormalImage(*window, L"carousel_3_btn"), L"img/carousel_disable_btn.png");
    window->DestroyWindow();
  }
}

TEST_F(PagesTest, DownloadedCarouselPicturesShowOnlyWhenAllAreReady) {
  // The URLs are never fetched here; readiness is set by hand with SetCarouselImageReady.
  LoadCarouselConfig("com.corvane.sample", {"https://127.0.0.1:1/a.png", "https://127.0.0.1:1/b.png"});
  auto window = MakeWindow();
  window->ShowStartUI();
  ASSERT_TRUE(config().SetCarouselImageReady(0, L"C:\\pics\\a.png"));
  window->SwitchCard(kStartCard, kInstallingCard, false);
  EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, L"img/carousel_0.png");
  // With only one of the two pictures ready, page 1 still shows the built-in picture.
  window->ShowCarouselPage(1);
  EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, L"img/carousel_1.png");

  ASSERT_TRUE(config().SetCarouselImageReady(1, L"C:\\pics\\b.png"));
  // Once every picture is ready, pages 0 to 3 stay built-in and pages 4 and 5 show the downloads
  // in the order they were configured.
  const std::pair<std::uint64_t, const wchar_t*> pages[] = {
      {2, L"img/carousel_2.png"}, {3, L"img/carousel_3.png"}, {4, L"C:\\pics\\a.png"}, {5, L"C:\\pics\\b.png"}};
  for (const auto& [n, image] : pages) {
    window->ShowCarouselPage(n);
    EXPECT_EQ(driver.Read(kMain, L"display_card").bk_image, image) << n;
  }
  window->DestroyWindow();
}

TEST_F(PagesTest, PagesShownWhileTheLoaderDownloadsNeverMixPictures) {
  ServePicture("pics/a.png");
  ServePicture("pics/b.png");
  LoadCarouselConfig("com.corvane.sample", {server_.Url("/pics/a.png"), server_.Url("/pics/b.png")});
  auto window = MakeWindow();
  window->ShowStartUI();
  window->SwitchCard(kStartCard, kInstallingCard, false);
  // The loader downloads while the test keeps showing pages; each page must be either the built-in
  // picture its number names or a downloaded file, never anything else. Only positions 0 and 1
  // count as downloaded, matching the two served files.
  std::thread loader(InstallWindow::CarouselLoaderThread);
  bool downloaded_shown = false;
  // The loop ends at the first downloaded picture shown, or after 200000 pages if none ever
  // appears; the expectation after the join reports that case.
  for (std::uint64_t n = 0; !downloaded_shown && n < 200000; ++n) {
    window->ShowCarouselPage(n);
    const std::wstring image = driver.Read(kMain, L"display_card").bk_image;
    const bool built_in = image == fmt::format(L"img/carousel_{}.png", n % 4);
    downloaded_shown = image.ends_with(fmt::format(L"\\carousel_{}.png", n % 4)) && n % 4 < 2;
    ASSERT_TRUE(built_in || downloaded_shown) << base::WideToUtf8(image);
  }
  // The thread is joined before the final check and before the window is destroyed.
  loader.join();
  EXPECT_TRUE(downloaded_shown);
  window->DestroyWindow();
}

TEST_F(PagesTest, CompletionEndsTheRunAndKeepsTheLegacyFlagForTheClose) {
  auto window = engine::MakeInstallNotify<PagesWindow>();
  // Exec runs the modal loop, and this callback drives the switches from inside it, advancing the
  // carousel once before the install completes.
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    window->SwitchCard(kStartCard, kInstallingCard, false);
    driver.Advance(5000);
    window->SwitchCard(kInstallingCard, kCompleteCard, false);
    // The carousel timer went with the installing card.
    EXPECT_FALSE(ui::toolkit::UiContext::Get().NextTimerDue().has_value());
  });
  window->Exec();
  EXPECT_EQ(driver.FindWindow(kMain), nullptr);
  EXPECT_TRUE(window->stopped());
  EXPECT_EQ(window->current_card(), kCompleteCard);
  // Although each switch here passed false, once the run is over the complete card is reported as
  // legacy.
  EXPECT_TRUE(window->current_card_legacy());
  EXPECT_EQ(Events("jq_imp_end", "installing_card", "feedback_icon").size(), 1u);
  // Shown on completion and ended by the close, both legacy.
  EXPECT_TRUE(AllLegacy("jq_imp", "install_complete_card", "1"));
  EXPECT_TRUE(AllLegacy("jq_imp_end", "install_complete_card", "1"));
  EXPECT_EQ(Events("jq_imp_end", "install_complete_card", "complete_btn").size(), 1u);
}

TEST_F(PagesTest, AnInterruptedOrAppModeInstallSkipsTheStartPage) {
  struct Case {
    const char* name;
    std::int32_t install_mode, continue_count;
    const char* legacy;
  };
  // Either a relaunch with one earlier interrupted attempt or install mode 1 opens the window
  // straight on the installing card; the legacy flag on the start card's impression differs
  // between the two ("0" and "1").
  const Case cases[] = {{"a relaunched interrupted install", 0, 1, "0"}, {"application-install mode", 1, 0, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    config().continue_count = c.continue_count;
    config().UpdateInstallConfig([&](app::InstallConfig& i) { i.install_mode = c.install_mode; });
    auto window = engine::MakeInstallNotify<PagesWindow>();
    window->SetWork(std::make_shared<CancelWaitingWork>(window));
    driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
      EXPECT_EQ(window->current_card(), kInstallingCard);
      EXPECT_FALSE(driver.Read(kMain, L"install_start_card").shown);
      EXPECT_FALSE(driver.Read(kMain, L"main_display_card").shown);
      EXPECT_TRUE(driver.Read(kMain, L"installing_card").shown);
      // StopAndClose ends Exec, so the expectations below read the events reported by the whole
      // run.
      window->StopAndClose();
    });
    window->Exec();
    EXPECT_TRUE(AllLegacy("jq_imp", "install_start_card", c.legacy));
    EXPECT_TRUE(AllLegacy("jq_imp_end", "install_start_card", c.legacy));
  }
}

TEST_F(PagesTest, StartPageLogoCard) {
  struct Case {
    const char* name;
    std::string app_id;
    std::string source_trace;
    bool app_logo;
  };
  // The app logo card is shown whenever an app id is set, with or without the source trace; with
  // no app id the store's own logo card is shown instead.
  const Case cases[] = {
      {"a target application", "com.corvane.sample", "", true},
      {"a target application from the store SDK", "com.corvane.sample", "DevevEza", true},
      {"the store alone", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    config().SetDisplayName("Sample Game");
    config().UpdateInstallConfig([&](app::InstallConfig& i) {
      i.app_id = c.app_id;
      i.source_trace = c.source_trace;
      // auto_authorize 1 stands for consent given on the command line, which is why the install
      // button starts enabled below.
      i.auto_authorize = 1;
    });
    auto window = MakeWindow();
    window->ShowStartUI();
    EXPECT_EQ(window->current_card(), kStartCard);
    EXPECT_TRUE(driver.Read(kMain, L"install_start_card").shown);
    EXPECT_FALSE(driver.Read(kMain, L"custom_install_card").shown);
    EXPECT_TRUE(driver.Read(kMain, L"expand_btn").shown);
    EXPECT_EQ(driver.Read(kMain, L"app_logo_card").shown, c.app_logo);
    EXPECT_EQ(driver.Read(kMain, L"main_logo_card").shown, !c.app_logo);
    if (c.app_logo) {
      EXPECT_EQ(driver.Read(kMain, L"app_install_name_label").text, L"Sample Game");
      EXPECT_EQ(driver.Read(kMain, L"app_install_tips_label").text, L"安装CorvaneLumora，在电脑端使用Sample Game");
    }
    // Consent given on the command line: the start page opens with the button enabled.
    EXPECT_TRUE(driver.Read(kMain, L"install_btn").enabled);
    // The button's text stands in the middle of the window whichever art the button has.
    window->EnsureLayout();
    EXPECT_EQ(TextCentre(*window->FindControl<ui::toolkit::Button>(L"install_btn")), WindowCentre(*window));
    window->DestroyWindow();
  }
}

// The consent line stands in the middle of the window, with the custom-install expander and without
// it (a store already installed has no custom install; the store's state is read once a process).
TEST_F(PagesTest, TheConsentLineIsCentred) { ExpectConsentLineCentred(6); }

TEST_F(PagesTest, TheConsentLineOfAnInstalledStoreIsCentredWithoutTheExpander) {
  // A fully installed store has no custom install, so the consent line has 4 shown items instead
  // of 6.
  PlantStore(L"3.1.0.0", true);
  ExpectConsentLineCentred(4);
}

// The custom card's rows keep apart from each other and stand in the middle of the card below the
// consent line, in every form the card takes (the window's height follows the rows it shows).
TEST_F(PagesTest, TheCustomCardsRowsStandApartInTheMiddleOfTheCard) {
  struct Case {
    const char* name;
    std::uint64_t required;
    std::int32_t ctrl;
    std::size_t rows;
  };
  // The space row is shown only when some disk space is required, and the options row only when
  // ctrl_flags is 0: 4 rows with both, 3 with one, 2 with neither.
  const Case cases[] = {
      {"every row", 3ull << 30, 0, 4},
      {"no space row", 0, 0, 3},
      {"no options", 3ull << 30, 2, 3},
      {"location only", 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    config().disk_space_required = c.required;
    config().ctrl_flags = c.ctrl;
    ExpectCustomRowsApartAndCentred(c.rows);
  }
}

TEST_F(PagesTest, TheCustomCardsRowsWithoutTheLocationStandApartInTheMiddleOfTheCard) {
  PlantStore(L"3.1.0.0", false);  // installed but not fully: the location rows are hidden
  // Space is required, yet only 2 rows remain once the location rows are hidden.
  config().disk_space_required = 3ull << 30;
  ExpectCustomRowsApartAndCentred(2);
}

// An icon file holding one PNG picture.
std::string IcoOf(const std::vector<std::uint8_t>& png) {
  // The picture is decoded only to read its size; if decoding fails the result is empty text.
  const ui::toolkit::Surface image = ui::toolkit::DecodeImage(png, ui::toolkit::ImageLimitsFromSettings());
  EXPECT_TRUE(image);
  if (!image) return {};
  // Icon directory header, as 16-bit little-endian words: reserved 0, type 1 (icon), 1 image.
  std::string ico = {0, 0, 1, 0, 1, 0};
  const auto le = [&ico](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) ico.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Width and height are single bytes, so sizes of 256 or more are written as 0.
  le(image->w >= 256 ? 0 : image->w, 1);
  le(image->h >= 256 ? 0 : image->h, 1);
  // Colour count and reserved byte, then planes 1 and 32 bits per pixel, then the PNG's size and
  // its offset: 22 = the 6-byte header plus one 16-byte entry.
  le(0, 2);
  le(1, 2);
  le(32, 2);
  le(static_cast<std::uint32_t>(png.size()), 4);
  le(22, 4);
  return ico + std::string(png.begin(), png.end());
}

TEST_F(PagesTest, AnOuterIconBecomesTheWindowsIcon) {
  config().use_outer_resource = true;
  const std::wstring icon = net::GetInstallerResPath("com.corvane.sample", "app.ico");
  auto window = MakeWindow();
  // The first window finds no icon file; the second finds the written one. Each log line must
  // appear exactly once across both windows.
  window->ShowStartUI();  // no icon file yet
  window->DestroyWindow();
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(icon)));
  ASSERT_TRUE(platform::WriteFileBytes(icon, IcoOf(*platform::GetResourceZip()->ReadItem("img/sdk_lmr.png"))));
  window = MakeWindow();
  window->ShowStartUI();
  window->DestroyWindow();
  const std::string log = engine::testing::ReadLog();
  EXPECT_EQ(engine::testing::Occurrences(log, "try load outer icon failed"), 1u);
  EXPECT_EQ(engine::testing::Occurrences(log, "try set outer icon"), 1u);
}

TEST_F(PagesTest, ConsentAndSpaceGateTheInstallButton) {
  struct Case {
    std::string app_id;
    bool space;
    bool enabled;
  };
  // Without space only the gated ids stay disabled: "com.corvane.gated" and
  // "com.corvane.gated.companion". "com.corvane.gatedx" is enabled, so the rule matches the id or
  // a dotted child of it, not any id with that prefix.
  const Case cases[] = {
      {"com.corvane.sample", false, true},     {"com.corvane.sample", true, true},
      {"com.corvane.gated", false, false},     {"com.corvane.gated", true, true},
      {"com.corvane.gated.companion", false, false}, {"com.corvane.gatedx", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_id + (c.space ? " with space" : " without space"));
    SetUp();
    config().UpdateInstallConfig([&](app::InstallConfig& i) { i.app_id = c.app_id; });
    auto window = MakeWindow();
    window->SetSpaceSufficient(c.space);
    window->ShowStartUI();
    // Before consent the button is disabled in every case; withdrawing consent disables it again
    // whatever the space and id.
    EXPECT_FALSE(driver.Read(kMain, L"install_btn").enabled);
    ASSERT_TRUE(driver.Click(kMain, L"authorize_option"));
    EXPECT_TRUE(driver.Read(kMain, L"authorize_option").selected);
    EXPECT_TRUE(config().authorized.load());
    EXPECT_EQ(driver.Read(kMain, L"install_btn").enabled, c.enabled);
    ASSERT_TRUE(driver.Click(kMain, L"authorize_option"));
    EXPECT_FALSE(config().authorized.load());
    EXPECT_FALSE(driver.Read(kMain, L"install_btn").enabled);
    // Each click on the option is reported, with setup set to "enable" and then "disable".
    const auto clicks = Events("jq_clck", "install_start_card", "authorize_option");
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].params.at("setup"), "enable");
    EXPECT_EQ(clicks[1].params.at("setup"), "disable");
    window->DestroyWindow();
  }
}

TEST_F(PagesTest, TheButtonOnlyChangesOnTheStartAndCustomCards) {
  auto window = MakeWindow();
  // Before any card is shown, and on the installing card, the call leaves the button unchanged;
  // only on the start and custom cards does it take effect.
  window->UpdateInstallButton(true);  // no card yet
  EXPECT_FALSE(driver.Read(kMain, L"install_btn").enabled);
  window->ShowStartUI();
  window->SwitchCard(kStartCard, kCustomCard, false);
  window->UpdateInstallButton(true);
  EXPECT_TRUE(driver.Read(kMain, L"install_btn").enabled);
  window->SwitchCard(kCustomCard, kInstallingCard, false);
  window->UpdateInstallButton(false);
  EXPECT_TRUE(driver.Read(kMain, L"install_btn").enabled);
  window->DestroyWindow();
}

TEST_F(PagesTest, TitleBarInstallAndFeedbackClicks) {
  auto window = engine::MakeInstallNotify<PagesWindow>();
  window->SetWork(std::make_shared<CancelWaitingWork>(window));
  config().UpdateInstallConfig([](app::InstallConfig& i) { i.auto_authorize = 1; });
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase& w) {
    ASSERT_TRUE(driver.Click(kMain, L"mini_btn"));
    EXPECT_TRUE(w.IsMinimizedForTesting());
    // The window is restored and the queue drained before the install click, so that click reaches
    // a visible window.
    w.ShowCommand(platform::kSwRestore);
    driver.PumpUntilIdle();
    ASSERT_TRUE(driver.Click(kMain, L"install_btn"));
    EXPECT_EQ(window->current_card(), kInstallingCard);
    EXPECT_FALSE(driver.Read(kMain, L"install_btn").enabled);
    ASSERT_TRUE(driver.Click(kMain, L"feedback_icon"));
  });
  // Each answer follows the callback whose click opens a feedback box; zero pending answers at the
  // end shows that both boxes opened and were closed.
  driver.AnswerModal(kFeedbackBox, L"close_btn");
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    ASSERT_TRUE(driver.Click(kMain, L"feedback_label"));
  });
  driver.AnswerModal(kFeedbackBox, L"close_btn");
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) { window->StopAndClose(); });
  window->Exec();
  EXPECT_EQ(driver.PendingAnswers(), 0u);
  EXPECT_EQ(Events("jq_clck", "install_start_card", "mini_btn").size(), 1u);
  EXPECT_EQ(Events("jq_clck", "installing_card", "feedback_icon").size(), 1u);
  EXPECT_EQ(Events("jq_clck", "installing_card", "feedback_label").size(), 1u);
  // The tip box was opened from the installing card.
  const auto tips = Events("jq_imp", "install_feedback_tip_card", "joinkw_btn");
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips[0].params.at("source_card_id"), "installing_card");
}

}  // namespace
}  // namespace ui::installer::testing
