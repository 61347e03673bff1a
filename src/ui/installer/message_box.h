// The installer's small modal boxes: TinyMessageBox, the one kind of every question and notice
// (title, content, up to two buttons, the close button and the feedback link), and FeedbackTipBox,
// the two feedback routes. Results: 1 confirm (join), 2 cancel (forum), 8 close.
#pragma once

#include <string>
#include <string_view>

#include "net/api/recall.h"
#include "ui/toolkit/window.h"

namespace installer {

inline constexpr int kBoxConfirm = 1;
inline constexpr int kBoxCancel = 2;
inline constexpr int kBoxClose = 8;

class TinyMessageBox : public ui::toolkit::WindowImplBase {
 public:
  // Modal over `parent` (0: none); an empty button text hides that button. The result code, or 0
  // when the box could not be made.
  static int ShowMessageBox(ui::toolkit::HWND parent, const std::string& card_id, const std::string& source_card_id,
                            std::wstring_view title, std::wstring_view content, const net::KWGroupCfg& group,
                            std::wstring_view confirm, std::wstring_view cancel);

  TinyMessageBox(std::string card_id, std::string source_card_id);
  ~TinyMessageBox() override;

  std::wstring GetWindowClassName() const override { return L"kestrun_install_messagebox"; }
  std::wstring GetSkinFile() override { return L"kestru_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(ui::toolkit::TNotifyUI& msg) override;

 private:
  void OnConfirm();

  ui::toolkit::Button* close_btn_ = nullptr;
  ui::toolkit::Button* confirm_btn_ = nullptr;
  ui::toolkit::Button* cancel_btn_ = nullptr;
  ui::toolkit::Label* title_label_ = nullptr;
  ui::toolkit::Label* content_label_ = nullptr;
  ui::toolkit::Button* feedback_icon_ = nullptr;
  ui::toolkit::Button* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  net::KWGroupCfg group_;
  std::wstring feedback_text_;
};

class FeedbackTipBox : public ui::toolkit::WindowImplBase {
 public:
  static int Show(ui::toolkit::HWND parent, const std::string& source_card_id, const net::KWGroupCfg& group);

  explicit FeedbackTipBox(std::string source_card_id);
  ~FeedbackTipBox() override;

  std::wstring GetWindowClassName() const override { return L"kestrun_install_feedback_box"; }
  std::wstring GetSkinFile() override { return L"kestru_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(ui::toolkit::TNotifyUI& msg) override;

 private:
  // Closes with `code`, opens `link` and reports `control` with the diagnosis choice.
  void OnRoute(int code, const std::string& link, std::string_view control);

  ui::toolkit::Button* close_btn_ = nullptr;
  ui::toolkit::Button* joinkw_btn_ = nullptr;
  ui::toolkit::Button* forum_btn_ = nullptr;
  ui::toolkit::Option* diagnosis_option_ = nullptr;
  ui::toolkit::Label* content_label_ = nullptr;
  net::KWGroupCfg group_;
  std::wstring content_text_;
  std::string source_card_id_;
};

// The text of a box's window: the configured display name, else "CorvaneLumora".
std::wstring BoxWindowText();

}  // namespace installer
