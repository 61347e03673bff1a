// Pages and navigation: the notifications, the card switch, the start page, the carousel pages and
// the install button's policy (interim bodies).
#include "ui/installer/install_window.h"

#include "app/global_config.h"
#include "app/install_state.h"
#include "sysinfo/installer_events.h"

namespace installer {

void InstallWindow::OnNotify(TNotifyUI& msg) {
  if (msg.sType != L"click" || !msg.pSender) return;
  const std::wstring& name = msg.pSender->GetName();
  if (name == L"close_btn") {
    Close(1);
  } else if (name == L"mini_btn") {
    sysinfo::ReportClick(current_card_, "mini_btn");
  } else if (name == L"install_btn") {
    if (install_btn_) install_btn_->SetEnabled(false);
    StartInstall();
  } else if (name == L"agreement_label") {
    OpenAgreement();
  } else if (name == L"policy_label") {
    OpenPrivacyPolicy();
  } else if (name == L"expand_btn" || name == L"expand_label") {
    sysinfo::ReportClick(kStartCard, "expand_btn");
    SwitchCard(current_card_, current_card_ == kStartCard ? kCustomCard : kStartCard, false);
  } else if (name == L"authorize_option") {
    OnAuthorizeOptionClick();
  }
}

void InstallWindow::SwitchCard(std::string_view from, std::string_view to, bool legacy) {
  if (from == to) return;
  if (to == kInstallingCard) {
    if (main_display_card_) main_display_card_->SetVisible(false);
    if (install_start_card_) install_start_card_->SetVisible(false);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    if (installing_display_card_) installing_display_card_->SetVisible(true);
    if (installing_card_) installing_card_->SetVisible(true);
  } else if (to == kCustomCard) {
    if (custom_install_card_) custom_install_card_->SetVisible(true);
  } else if (to == kStartCard) {
    if (custom_install_card_) custom_install_card_->SetVisible(false);
  } else if (to == kCompleteCard) {
    current_card_ = to;
    CreateInstallShortcuts();
    if (app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
    StopAndClose();
    return;
  }
  current_card_ = to;
  current_card_legacy_ = legacy;
}

void InstallWindow::ShowStartUI() {
  current_card_ = kStartCard;
  const app::GlobalConfig& config = app::GetGlobalConfig();
  if (!install_mode_1_ && config.continue_count < 1) {
    ShowLogoCard(kStartCard);
    ApplyInstallButtonPolicy(authorize_option_ && authorize_option_->IsSelected());
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
  } else {
    StartInstall();
  }
}

void InstallWindow::ShowLogoCard(std::string_view /*card*/) {
  const bool target = app::HasTargetApp();
  if (main_logo_card_) main_logo_card_->SetVisible(!target);
  if (app_logo_card_) app_logo_card_->SetVisible(target);
}

void InstallWindow::ShowCarouselPage(std::uint64_t n) { carousel_page_ = n % 4; }

void InstallWindow::OnAuthorizeOptionClick() { InstallUI::OnAuthorizeOptionClick(); }

void InstallWindow::ApplyInstallButtonPolicy(bool enable) { UpdateInstallButton(enable); }

void InstallWindow::UpdateInstallButton(bool enable) {
  if (current_card_ != kStartCard && current_card_ != kCustomCard) return;
  SetInstallButtonEnabled(enable);
}

}  // namespace installer
