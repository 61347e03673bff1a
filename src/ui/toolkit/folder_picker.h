// Our folder picker in place of the shell's: the sandbox's drives, then their folders, in a small
// modal window (class "kestrun_folder_picker"). The answer is a Windows path, or none when the
// user cancels or the chosen path does not fit the caller's buffer of 260 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/window.h"

namespace ui::toolkit {

inline constexpr std::uint32_t kBifReturnOnlyFsDirs = 0x1;
inline constexpr std::uint32_t kBifDontGoBelowDomain = 0x2;
inline constexpr std::uint32_t kBifNewDialogStyle = 0x40;
inline constexpr std::uint32_t kBifNoNewFolderButton = 0x200;
inline constexpr std::size_t kMaxPath = 260;  // characters of the path buffer, the terminator included

// Modal over `owner`. The picker shows folders only, so every answer is a file-system folder. The
// list scrolls by wheel and keys; a path typed into the path field and Enter opens that folder;
// the new dialog style without kBifNoNewFolderButton adds a "新建文件夹" button.
std::optional<std::wstring> SHBrowseForFolderW(HWND owner, std::wstring_view title, std::uint32_t flags);

class FolderPicker : public WindowImplBase {
 public:
  std::wstring GetWindowClassName() const override { return L"kestrun_folder_picker"; }
  std::wstring GetSkinFile() override { return L"kestru_folder_picker.xml"; }
  void InitWindow() override;
  void Notify(TNotifyUI& msg) override;

  void SetTitleText(std::wstring title) { title_text_ = std::move(title); }
  void SetFlags(std::uint32_t flags) { flags_ = flags; }
  const std::wstring& Chosen() const { return chosen_; }

 private:
  // Shows the folders of `folder` (empty: the drives).
  void Enter(std::wstring folder);
  std::wstring SelectedPath() const;
  // Opens the typed path when it names a folder.
  void EnterTyped();
  // Makes "新建文件夹" (or "新建文件夹 (n)") in the folder shown and selects it.
  void NewFolder();

  std::wstring title_text_;
  std::uint32_t flags_ = 0;
  std::wstring folder_;
  std::wstring chosen_;
  List* list_ = nullptr;
  Label* path_label_ = nullptr;
};

}  // namespace ui::toolkit
