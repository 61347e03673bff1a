// The installer's small modal boxes: TinyMessageBox, the one kind of every question and notice
// (title, content, up to two buttons, the close button and the feedback link), and FeedbackTipBox,
// the two feedback routes. Results: 1 confirm (join), 2 cancel (forum), 8 close.
#pragma once

#include <string>
#include <string_view>

#include "net/api/recall.h"
#include "ui/toolkit/window.h"

namespace ui::installer {

inline constexpr int kBoxConfirm = 1;
inline constexpr int kBoxCancel = 2;
inline constexpr int kBoxClose = 8;

// A modal box of one card: its exposure is reported from showing to destruction, its clicks with
// the card and the card it was opened from.
class CardBox : public ui::toolkit::WindowImplBase {
 public:
  CardBox(std::wstring class_name, std::wstring skin_file, std::string card_id, std::string source_card_id);
  ~CardBox() override;

  std::wstring GetWindowClassName() const override { return class_name_; }
  std::wstring GetSkinFile() override { return skin_file_; }

 protected:
  // Reports the exposure and makes the window over `parent`; false (logged) when it cannot be made.
  bool Open(ui::toolkit::HWND parent);
  // Takes the feedback group, centres the box and runs its modal loop; the loop's result.
  int Run(const net::KWGroupCfg& group);
  void ReportClick(std::string_view control, std::string_view setup = {}) const;
  const std::string& card_id() const { return card_id_; }

  net::KWGroupCfg group_;

 private:
  std::wstring class_name_, skin_file_;
  std::string card_id_, source_card_id_;
};

class TinyMessageBox : public CardBox {
 public:
  // Modal over `parent` (0: none); an empty button text hides that button. The result code, or 0
  // when the box could not be made.
  static int ShowMessageBox(ui::toolkit::HWND parent, const std::string& card_id, const std::string& source_card_id,
                            std::wstring_view title, std::wstring_view content, const net::KWGroupCfg& group,
                            std::wstring_view confirm, std::wstring_view cancel);

  TinyMessageBox(std::string card_id, std::string source_card_id);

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
  std::wstring feedback_text_;
};

class FeedbackTipBox : public CardBox {
 public:
  static int Show(ui::toolkit::HWND parent, const std::string& source_card_id, const net::KWGroupCfg& group);

  explicit FeedbackTipBox(std::string source_card_id);

  void InitWindow() override;
  void Notify(ui::toolkit::TNotifyUI& msg) override;

 private:
  // Each closes the box, opens its route, with a diagnosis when diagnosis_option is kept, and
  // reports the click with that choice.
  void OnJoinGroup();
  void OnForum();
  bool WithDiagnosis() const;

  ui::toolkit::Button* close_btn_ = nullptr;
  ui::toolkit::Button* joinkw_btn_ = nullptr;
  ui::toolkit::Button* forum_btn_ = nullptr;
  ui::toolkit::Option* diagnosis_option_ = nullptr;
  ui::toolkit::Label* content_label_ = nullptr;
  std::wstring content_text_;
};

// The text of a box's window: the configured display name, else "CorvaneLumora".
std::wstring BoxWindowText();

}  // namespace ui::installer
