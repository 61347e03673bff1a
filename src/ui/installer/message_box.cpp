/*
 * Opens the installer's small modal boxes and reports what happens in them. Each box derives from
 * CardBox, which reports the card's exposure when opening and again when destroyed, creates the
 * window with the display-name text and runs the modal loop with the feedback group stored for the
 * click handlers. TinyMessageBox::ShowMessageBox builds a box on the stack, fills its title and
 * content, hides empty buttons and returns the loop's result, or 0 when the window cannot be
 * created. FeedbackTipBox offers the group link and the feedback page, each with an optional
 * diagnosis. Registers and loads the "installer_ui" settings section.
 */
#include "ui/installer/message_box.h"

#include "app/global_config.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/core/install_notify.h"
#include "platform/settings.h"
#include "sysinfo/feedback.h"
#include "sysinfo/installer_events.h"
#include "ui/installer/cards.h"
#include "ui/installer/ui_settings.h"

namespace ui::installer {
namespace {

using ui::toolkit::Button;
using ui::toolkit::Label;
using ui::toolkit::Option;

constexpr std::uint32_t kBoxStyle = 0x96C80000;  // the main window's style, visible
constexpr std::uint32_t kBoxExStyle = 0x100;     // window edge
constexpr int kIconResource = 101;

}  // namespace

// Copies the three keys of the section's JSON onto the settings structure through
// platform::Overlay.
void OverlaySettings(const nlohmann::json& j, InstallerUiSettings& s) {
  platform::Overlay(j, "agreement_page", s.agreement_page);
  platform::Overlay(j, "privacy_page", s.privacy_page);
  platform::Overlay(j, "space_gated_app_ids", s.space_gated_app_ids);
}

namespace {
// Registration happens during static initialization; the flag itself is never read.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<InstallerUiSettings>("installer_ui");
}  // namespace

// Loads the section anew on each call; nothing is cached here.
InstallerUiSettings UiSettings() { return platform::LoadSettings<InstallerUiSettings>("installer_ui"); }

std::wstring BoxWindowText() {
  // A missing and an empty display name both fall back to the default text.
  const std::string name = app::GetGlobalConfig().GetInstallConfig().display_name.value_or("");
  return name.empty() ? L"CorvaneLumora" : base::Utf8ToWide(name);
}

CardBox::CardBox(std::wstring class_name, std::wstring skin_file, std::string card_id, std::string source_card_id)
    : class_name_(std::move(class_name)),
      skin_file_(std::move(skin_file)),
      card_id_(std::move(card_id)),
      source_card_id_(std::move(source_card_id)) {}

// Boxes are stack objects in the Show functions, so this end-of-exposure event follows every Open,
// including one whose window creation failed.
CardBox::~CardBox() { sysinfo::ReportFeedbackTipEvent(false, card_id_, source_card_id_); }

bool CardBox::Open(ui::toolkit::HWND parent) {
  // Reported before Create, so a failed creation still yields a start event and, through the
  // destructor, an end event.
  sysinfo::ReportFeedbackTipEvent(true, card_id_, source_card_id_);
  if (Create(parent, BoxWindowText(), kBoxStyle, kBoxExStyle)) return true;
  base::Log("box of {} could not be made", card_id_);
  return false;
}

int CardBox::Run(const net::KWGroupCfg& group) {
  // Stored before the modal loop starts, because the feedback click handlers read its link while
  // the box is open.
  group_ = group;
  CenterWindow();
  return ShowModal();
}

void CardBox::ReportClick(std::string_view control, std::string_view setup) const {
  sysinfo::EventParams params;
  // The setup parameter is sent only when non-empty, so plain button clicks carry no setup field.
  if (!setup.empty()) params["setup"] = std::string(setup);
  sysinfo::ReportQuitCardClick(card_id_, source_card_id_, control, std::move(params));
}

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : CardBox(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml", std::move(card_id), std::move(source_card_id)) {}

int TinyMessageBox::ShowMessageBox(ui::toolkit::HWND parent, const std::string& card_id, const std::string& source_card_id,
                                   std::wstring_view title, std::wstring_view content, const net::KWGroupCfg& group,
                                   std::wstring_view confirm, std::wstring_view cancel) {
  TinyMessageBox box(card_id, source_card_id);
  // 0 stays distinct from the result codes 1, 2 and 8.
  if (!box.Open(parent)) return 0;
  // A skin without one of these controls leaves its pointer null, and that part is skipped.
  if (box.title_label_) box.title_label_->SetText(std::wstring(title));
  if (box.content_label_) box.content_label_->SetText(std::wstring(content));
  if (box.confirm_btn_) {
    box.confirm_btn_->SetText(std::wstring(confirm));
    box.confirm_btn_->SetVisible(!confirm.empty());
  }
  if (box.cancel_btn_) {
    box.cancel_btn_->SetText(std::wstring(cancel));
    box.cancel_btn_->SetVisible(!cancel.empty());
    // A single button stands in the middle.
    if (cancel.empty() && box.confirm_btn_) box.confirm_btn_->SetPadding({196, 0, 0, 0});
  }
  return box.Run(group);
}

void TinyMessageBox::InitWindow() {
  SetIcon(kIconResource);
  close_btn_ = FindControl<Button>(L"close_btn");
  confirm_btn_ = FindControl<Button>(L"confirm_btn");
  cancel_btn_ = FindControl<Button>(L"cancel_btn");
  title_label_ = FindControl<Label>(L"title_label");
  content_label_ = FindControl<Label>(L"content_label");
  feedback_icon_ = FindControl<Button>(L"feedback_icon");
  feedback_label_ = FindControl<Button>(L"feedback_label");
  // The label's original text is kept from the skin before anything else changes it.
  if (feedback_label_) feedback_text_ = feedback_label_->GetText();
}

void TinyMessageBox::Notify(ui::toolkit::TNotifyUI& msg) {
  // Each button is disabled after its click, so a repeated click before the window is gone does
  // not close or report twice.
  if (msg.sType == L"click") {
    if (msg.pSender == close_btn_) {
      Close(kBoxClose);
      ReportClick("close_btn");
      close_btn_->SetEnabled(false);
    } else if (msg.pSender == confirm_btn_) {
      OnConfirm();
      confirm_btn_->SetEnabled(false);
    } else if (msg.pSender == cancel_btn_) {
      Close(kBoxCancel);
      ReportClick("cancel_btn");
      cancel_btn_->SetEnabled(false);
    } else if (msg.pSender == feedback_icon_ || msg.pSender == feedback_label_) {
      // Feedback always opens the link with a diagnosis and leaves the box open.
      sysinfo::OpenLinkWithDiagnosis(group_.kw_group_link, true);
      ReportClick(msg.pSender == feedback_icon_ ? "feedback_icon" : "feedback_label");
    }
  }
  // Every message, clicked or not, also goes to the base class.
  WindowImplBase::Notify(msg);
}

void TinyMessageBox::OnConfirm() {
  Close(kBoxConfirm);
  ReportClick("confirm_btn");
  // Advice cards let the install go on: nothing was cancelled.
  if (IsAdviceCard(card_id())) return;
  // Confirming a question box, unlike an advice box, sends the installer's cancel state for the
  // configured product.
  engine::SendInstallerState("cancel_install", app::GetGlobalConfig().sdk_product);
}

FeedbackTipBox::FeedbackTipBox(std::string source_card_id)
    : CardBox(L"kestrun_install_feedback_box", L"kestru_install_feedback_box.xml", "install_feedback_tip_card",
              std::move(source_card_id)) {}

int FeedbackTipBox::Show(ui::toolkit::HWND parent, const std::string& source_card_id, const net::KWGroupCfg& group) {
  FeedbackTipBox box(source_card_id);
  // No text is filled in; the skin's own labels are shown as they are.
  if (!box.Open(parent)) return 0;
  return box.Run(group);
}

void FeedbackTipBox::InitWindow() {
  SetIcon(kIconResource);
  close_btn_ = FindControl<Button>(L"close_btn");
  joinkw_btn_ = FindControl<Button>(L"joinkw_btn");
  forum_btn_ = FindControl<Button>(L"forum_btn");
  diagnosis_option_ = FindControl<Option>(L"diagnosis_option");
  content_label_ = FindControl<Label>(L"content_label");
  if (content_label_) content_text_ = content_label_->GetText();
}

// False when the skin has no diagnosis option.
bool FeedbackTipBox::WithDiagnosis() const { return diagnosis_option_ && diagnosis_option_->IsSelected(); }

void FeedbackTipBox::OnJoinGroup() {
  Close(kBoxConfirm);
  sysinfo::OpenLinkWithDiagnosis(group_.kw_group_link, WithDiagnosis());
  ReportClick("joinkw_btn", WithDiagnosis() ? "enable" : "disable");
}

void FeedbackTipBox::OnForum() {
  // The forum route closes with kBoxCancel, the result the header maps to the forum.
  Close(kBoxCancel);
  sysinfo::OpenFeedbackPage(WithDiagnosis());
  ReportClick("forum_btn", WithDiagnosis() ? "enable" : "disable");
}

void FeedbackTipBox::Notify(ui::toolkit::TNotifyUI& msg) {
  if (msg.sType == L"click") {
    if (msg.pSender == close_btn_) {
      Close(kBoxClose);
      ReportClick("close_btn");
    } else if (msg.pSender == joinkw_btn_) {
      OnJoinGroup();
    } else if (msg.pSender == forum_btn_) {
      OnForum();
    }
  }
  WindowImplBase::Notify(msg);
}

}  // namespace ui::installer
