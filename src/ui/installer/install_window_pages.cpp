// Pages and navigation: the skin's notifications, the card switch with its sizes, backgrounds and
// exposure reports, the start page, the logo card, the image carousel and the install button's
// policy.
#include "ui/installer/install_window.h"

#include <algorithm>
#include <chrono>

#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "base/text.h"
#include "net/api/installer_update.h"
#include "sysinfo/installer_events.h"
#include "ui/installer/message_box.h"
#include "ui/installer/ui_settings.h"

namespace ui::installer {
namespace {

// These match the window's creation size; going back to the start card restores this client size.
constexpr int kWidth = 664;
constexpr int kHeight = 480;
// The custom card's height with a required disk space; without one the space row is hidden.
constexpr int kCustomHeight = 596;
constexpr int kSpaceRowHeight = 16;
constexpr int kOptionsRowHeight = 16;
constexpr int kLocationRowsHeight = 52;  // hidden when the store is installed but not fully
// When this bit of ctrl_flags is set, the custom card hides its options panel and is made shorter.
constexpr std::int32_t kCtrlEngineTarget = 2;
constexpr std::size_t kCarouselPages = 4;

constexpr const wchar_t* kMainBackground = L"img/bkg_main.png";
constexpr const wchar_t* kCustomBackground = L"img/bkg_custom_install.png";
constexpr const wchar_t* kDotEnabled = L"img/carousel_enable_btn.png";
constexpr const wchar_t* kDotDisabled = L"img/carousel_disable_btn.png";

void Show(ui::toolkit::Control* control, bool visible) {
  if (control) control->SetVisible(visible);
}

// Each hidden row shortens the card. For example, 596 becomes 580 with no required space, 564 with
// the options also hidden, and 512 when the store is installed but not fully.
int CustomCardHeight(bool options_hidden) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  int height = kCustomHeight;
  if (config.disk_space_required.load() == 0) height -= kSpaceRowHeight;
  if (options_hidden) height -= kOptionsRowHeight;
  if (app::IsAppStoreInstalledNotFully()) height -= kLocationRowsHeight;
  return height;
}

// Page `page`'s picture: the downloaded one when every configured picture is ready, else the
// built-in one.
std::wstring CarouselImage(std::size_t page) {
  const std::vector<app::CarouselImage> images = app::GetGlobalConfig().GetCarouselImages();
  // An empty list passes all_of but fails the size check, so the built-in picture is used. If any
  // picture is not ready, every page uses its built-in one; page 2, for example, gets
  // img/carousel_2.png.
  const bool all_ready = std::all_of(images.begin(), images.end(), [](const auto& image) { return image.ready; });
  if (page < images.size() && all_ready) return images[page].local_path;
  return fmt::format(L"img/carousel_{}.png", page);
}

bool IsSpaceGatedApp() {
  const std::string app_id = app::GetGlobalConfig().GetInstallConfig().app_id.value_or("");
  const std::vector<std::string> gated = UiSettings().space_gated_app_ids;
  // An application without an id is never gated, whatever the list holds.
  return !app_id.empty() && std::find(gated.begin(), gated.end(), app_id) != gated.end();
}

}  // namespace

void InstallWindow::OnNotify(TNotifyUI& msg) {
  if (msg.sType == L"timer") {
    // The carousel timer (id 1, every 5000 ms) advances one page; ShowCarouselPage wraps the page
    // number.
    if (msg.wParam == carousel_timer_.id) {
      ShowCarouselPage(carousel_page_ + 1);
    } else if (msg.wParam == space_timer_.id) {
      RefreshFreeSpace();
    }
    return;
  }
  // Only clicks with a sender are handled; every other notification type is ignored.
  if (msg.sType != L"click" || !msg.pSender) return;
  const std::wstring& name = msg.pSender->GetName();
  if (name == L"close_btn") {
    Close(1);
  } else if (name == L"mini_btn") {
    sysinfo::ReportClick(current_card_, "mini_btn");
    ui::toolkit::PostMessage(GetHWND(), ui::toolkit::WM_SYSCOMMAND, ui::toolkit::SC_MINIMIZE, 0);
  } else if (name == L"install_btn") {
    // The button is disabled before StartInstall, so it does not stay clickable while the install
    // starts.
    if (install_btn_) install_btn_->SetEnabled(false);
    StartInstall();
  } else if (name == L"agreement_label") {
    OpenAgreement();
  } else if (name == L"policy_label") {
    OpenPrivacyPolicy();
  } else if (name == L"expand_btn" || name == L"expand_label") {
    sysinfo::ReportClick(kStartCard, "expand_btn");
    // Expanding toggles between the start and custom cards; from any other card it asks for the
    // start card.
    SwitchCard(current_card_, current_card_ == kStartCard ? kCustomCard : kStartCard, false);
  } else if (name == L"browse_btn") {
    OnClickButtonBrowse();
  } else if (name == L"authorize_option") {
    OnAuthorizeOptionClick();
  } else if (name == L"start_menu_option") {
    OnToggleStartMenuOption();
  } else if (name == L"desktop_link_option") {
    OnToggleDesktopLinkOption();
  } else if (name == L"auto_start_option") {
    OnToggleAutoStartOption();
  } else if (name == L"feedback_icon" || name == L"feedback_label") {
    FeedbackTipBox::Show(GetHWND(), std::string(current_card_), FeedbackGroup());
    sysinfo::ReportClick(kInstallingCard, base::WideToUtf8(name));
  } else {
    // Any other click is matched against the carousel buttons, and the page of the matching button
    // is shown.
    for (std::size_t page = 0; page < carousel_btns_.size(); ++page) {
      if (carousel_btns_[page] && msg.pSender == carousel_btns_[page]) ShowCarouselPage(page);
    }
  }
}

void InstallWindow::SwitchCard(std::string_view from, std::string_view to, bool legacy) {
  // Any pair of cards not matched below does nothing on screen; the final SetCurrentCard only
  // records the new card.
  if (from == to) return;
  const bool options_hidden = (app::GetGlobalConfig().ctrl_flags & kCtrlEngineTarget) != 0;
  const auto main_background = [this](const wchar_t* image) {
    if (main_card_) main_card_->SetBkImage(image);
  };
  const auto expand_images = [this](bool up) {
    if (!expand_btn_) return;
    const std::wstring direction = up ? L"up" : L"down";
    expand_btn_->SetNormalImage(fmt::format(L"img/expand_{}_btn_normal.png", direction));
    expand_btn_->SetHotImage(fmt::format(L"img/expand_{}_btn_hover.png", direction));
    expand_btn_->SetPushedImage(fmt::format(L"img/expand_{}_btn_hover.png", direction));
  };
  // Both the start and custom cards enter the installing card this way. It begins on the first
  // carousel picture and starts the carousel timer on the installing card.
  const auto enter_installing = [&] {
    Show(main_display_card_, false);
    Show(install_start_card_, false);
    if (from == kCustomCard) Show(custom_install_card_, false);
    Show(installing_display_card_, true);
    Show(installing_card_, true);
    if (display_card_) display_card_->SetBkImage(CarouselImage(0));
    if (installing_card_) SetTimer(installing_card_, carousel_timer_.id, carousel_timer_.interval_ms);
    sysinfo::ReportStartCardExposure(false, legacy);
    if (from == kCustomCard) sysinfo::ReportCustomCardExposure(false);
    sysinfo::ReportInstallingCardExposure(true);
  };

  if (from == kStartCard && to == kCustomCard) {
    // The browse rows are hidden in the same case in which CustomCardHeight subtracts the location
    // rows.
    if (app::IsAppStoreInstalledNotFully()) {
      Show(browse_label_, false);
      Show(browse_layout_, false);
    }
    ResizeClient(kWidth, CustomCardHeight(false));
    main_background(kCustomBackground);
    expand_images(true);
    Show(custom_install_card_, true);
    // The card is first sized with the options row, then shrunk by that row once the panel is
    // hidden.
    if (options_hidden) {
      Show(options_panel_, false);
      ResizeClient(kWidth, CustomCardHeight(true));
    }
    sysinfo::ReportCustomCardExposure(true);
  } else if (from == kCustomCard && to == kStartCard) {
    ResizeClient(kWidth, kHeight);
    main_background(kMainBackground);
    expand_images(false);
    Show(install_start_card_, true);
    Show(custom_install_card_, false);
    sysinfo::ReportCustomCardExposure(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    enter_installing();
  } else if (from == kCustomCard && to == kInstallingCard) {
    ResizeClient(kWidth, kHeight);
    main_background(kMainBackground);
    enter_installing();
  } else if (from == kInstallingCard && to == kCompleteCard) {
    // Completion stops the carousel timer, records the complete card before reporting it, creates
    // shortcuts and optionally launches the store. It returns early because StopAndClose ends the
    // window.
    if (installing_card_) KillTimer(installing_card_, carousel_timer_.id);
    sysinfo::ReportInstallingCardExposure(false);
    SetCurrentCard(to);
    sysinfo::ReportCompleteCardExposure(true, true);
    CreateInstallShortcuts();
    if (app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
    StopAndClose();
    return;
  }
  SetCurrentCard(to);
}

void InstallWindow::SetCurrentCard(std::string_view card) {
  current_card_ = card;
  // The card's end is reported with the flag its exposure was: the start card's from the start page,
  // the completion always legacy.
  current_card_legacy_ = card == kCompleteCard || (card == kStartCard && install_mode_1_);
}

void InstallWindow::ShowStartUI() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  SetCurrentCard(kStartCard);
  sysinfo::ReportStartCardExposure(true, install_mode_1_);
  // Steady-clock nanoseconds do not jump with changes to the wall clock.
  start_time_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();

  // The outer icon is tried only when outer resources are in use and there is a target
  // application; a failure is only logged.
  if (config.use_outer_resource && app::HasTargetApp(config)) {
    const std::wstring icon =
        net::GetInstallerResPath(config.GetInstallConfig().app_id.value_or(""), "app.ico");
    if (!icon.empty() && SetIconFromFile(icon)) {
      base::Log("try set outer icon");
    } else {
      base::Log("try load outer icon failed");
    }
  }

  // The start page shows only outside mode 1 and when continue_count is below 1; otherwise the
  // install starts at once.
  if (!install_mode_1_ && config.continue_count < 1) {
    ShowLogoCard(kStartCard);
    if (app::IsAppStoreInstalled()) {
      Show(expand_label_, false);
      Show(expand_btn_, false);
    }
    // The initial policy follows the authorize option's current tick; a missing option counts as
    // unticked.
    ApplyInstallButtonPolicy(authorize_option_ && authorize_option_->IsSelected());
    Show(install_start_card_, true);
    Show(custom_install_card_, false);
  } else {
    StartInstall();
  }
}

void InstallWindow::ShowLogoCard(std::string_view /*card*/) {
  // The card argument is unused; the choice depends only on whether there is a target application.
  if (!app::HasTargetApp()) {
    Show(main_logo_card_, true);
    Show(app_logo_card_, false);
    return;
  }
  Show(main_logo_card_, false);
  Show(app_logo_card_, true);
  if (app_install_name_label_) app_install_name_label_->SetText(title_);
  if (app_install_tips_label_) {
    app_install_tips_label_->SetText(fmt::format(L"安装{}，在电脑端使用{}", L"CorvaneLumora", title_));
  }
}

void InstallWindow::ShowCarouselPage(std::uint64_t n) {
  // For example, n = 5 gives page 1; the previous page's dot is cleared before the new one is lit.
  const std::size_t page = static_cast<std::size_t>(n % kCarouselPages);
  // carousel_page_ is stored only after the modulo, so it always indexes the four buttons.
  if (ui::toolkit::Button* shown = carousel_btns_[static_cast<std::size_t>(carousel_page_)]) {
    shown->SetNormalImage(kDotDisabled);
  }
  if (carousel_btns_[page]) carousel_btns_[page]->SetNormalImage(kDotEnabled);
  if (display_card_) display_card_->SetBkImage(CarouselImage(page));
  carousel_page_ = page;
}

void InstallWindow::OnAuthorizeOptionClick() {
  // The option toggles after it notified: the new state is the opposite of the present one.
  const bool enable = !(authorize_option_ && authorize_option_->IsSelected());
  app::GetGlobalConfig().authorized = enable;
  ApplyInstallButtonPolicy(enable);
  sysinfo::ReportClick(kStartCard, "authorize_option", {{"setup", enable ? "enable" : "disable"}});
}

void InstallWindow::ApplyInstallButtonPolicy(bool enable) {
  // For a space-gated application both must hold. With enable true and space_sufficient_ false,
  // for example, the button is disabled.
  UpdateInstallButton(IsSpaceGatedApp() ? enable && space_sufficient_ : enable);
}

void InstallWindow::UpdateInstallButton(bool enable) {
  // Past the start and custom cards, requests to change the install button are ignored.
  if (current_card_ != kStartCard && current_card_ != kCustomCard) return;
  // The text stays centred for a target application too: its button art has no icon at the left to
  // make room for.
  SetInstallButtonEnabled(enable);
}

}  // namespace ui::installer
