/*
 * Runs the folder picker window. Enter fills the list with the drive letters when folder_ is
 * empty, or with the sorted subfolders of folder_, and copies folder_ into the path field. Notify
 * sends list activation to Enter, a typed path to EnterTyped, and the up, new-folder, OK, cancel
 * and close controls to their actions. OK closes with 1; cancel and close close with 2.
 * SHBrowseForFolderW runs the window modally and turns a close with 1 into the chosen path.
 */
#include "ui/toolkit/folder_picker.h"

#include <algorithm>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace ui::toolkit {

void FolderPicker::InitWindow() {
  list_ = FindControl<List>(L"folder_list");
  path_label_ = FindControl<Label>(L"path_label");
  if (auto* title = FindControl<Label>(L"title_label"); title && !title_text_.empty()) title->SetText(title_text_);
  if (auto* new_folder = FindControl<Control>(L"new_folder_btn")) {
    // The button shows only with kBifNewDialogStyle set and kBifNoNewFolderButton clear: 0x43
    // shows it, while 0x3 and 0x243 hide it.
    new_folder->SetVisible((flags_ & kBifNewDialogStyle) && !(flags_ & kBifNoNewFolderButton));
  }
  // Starts at the drive list. Enter fills nothing until list_ has been found.
  Enter(L"");
  if (list_) SetFocus(list_);
}

void FolderPicker::Enter(std::wstring folder) {
  folder_ = std::move(folder);
  if (path_label_) path_label_->SetText(folder_.empty() ? L"此电脑" : folder_);
  if (!list_) return;
  list_->RemoveAll();
  std::vector<std::wstring> names;
  if (folder_.empty()) {
    for (const platform::DriveInfo& d : platform::LoadDriveTable()) {
      // The drive that stands for the host's own root is not part of the user's machine.
      if (platform::DriveHostFolder(d) == "/") continue;
      // A drive is listed as letter and colon, "D:"; SelectedPath adds the separator.
      names.push_back(std::wstring(1, d.letter) + L":");
    }
  } else {
    for (std::wstring& name : platform::ListDirectory(folder_)) {
      // Plain files are dropped, so only folders can be opened or chosen.
      if (platform::IsDirectory(platform::PathJoin(folder_, name))) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
  }
  for (auto& n : names) list_->AddItem(std::move(n));
  // New folders can be made only inside a drive, never in the drive list itself.
  if (auto* new_folder = FindControl<Control>(L"new_folder_btn")) new_folder->SetEnabled(!folder_.empty());
}

void FolderPicker::EnterTyped() {
  if (!path_label_) return;
  std::wstring path = path_label_->GetText();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  if (path.empty() || path == L"此电脑") {
    Enter(L"");
  } else if (platform::IsAbsolutePath(path) && platform::IsDirectory(path)) {
    // A three-character root such as "D:/" is stored as "D:\". A path that is not an existing
    // absolute folder leaves the view as it was.
    Enter(path.size() == 3 ? path.substr(0, 2) + L"\\" : path);
  }
}

void FolderPicker::NewFolder() {
  if (folder_.empty() || !list_) return;
  std::wstring name = L"新建文件夹";
  // The first free name wins: the plain name, then " (2)", " (3)" and so on.
  for (int n = 2; platform::PathExists(platform::PathJoin(folder_, name)); ++n) name = L"新建文件夹 (" + std::to_wstring(n) + L")";
  if (!platform::CreateDirectories(platform::PathJoin(folder_, name))) return;
  // Reloads the folder so the new one is listed, then brings it into sight and selects it without
  // a notification.
  Enter(folder_);
  for (std::size_t i = 0; i < list_->GetCount(); ++i) {
    if (list_->GetItemText(i) != name) continue;
    list_->EnsureVisible(static_cast<int>(i));
    list_->SelectItem(static_cast<int>(i), false);
  }
}

std::wstring FolderPicker::SelectedPath() const {
  if (!list_ || list_->GetCurSel() < 0) return folder_;
  const std::wstring& item = list_->GetItemText(static_cast<std::size_t>(list_->GetCurSel()));
  // In the drive list, the row "D:" answers "D:\"; inside a folder, the row is joined to that
  // folder.
  return folder_.empty() ? item + L"\\" : platform::PathJoin(folder_, item);
}

void FolderPicker::Notify(TNotifyUI& msg) {
  const std::wstring name = msg.pSender ? msg.pSender->GetName() : L"";
  if (msg.sType == L"itemactivate" && name == L"folder_list") {
    Enter(SelectedPath());
  } else if (msg.sType == L"return" && name == L"path_label") {
    EnterTyped();
  } else if (msg.sType == L"click" && name == L"new_folder_btn") {
    NewFolder();
  } else if (msg.sType == L"click" && name == L"up_btn") {
    // A root of three characters or fewer, such as "D:\", goes back to the drive list.
    if (!folder_.empty()) Enter(folder_.size() <= 3 ? L"" : platform::PathParent(folder_));
  } else if (msg.sType == L"click" && name == L"ok_btn") {
    chosen_ = SelectedPath();
    // With nothing selected in the drive list, the answer is empty and the window stays open.
    if (!chosen_.empty()) Close(1);
  } else if (msg.sType == L"click" && (name == L"cancel_btn" || name == L"close_btn")) {
    Close(2);
  }
}

std::optional<std::wstring> SHBrowseForFolderW(HWND owner, std::wstring_view title, std::uint32_t flags) {
  FolderPicker picker;
  picker.SetTitleText(std::wstring(title));
  picker.SetFlags(flags);
  if (!picker.Create(owner, L"", 0x96C80000, 0x100)) return std::nullopt;
  picker.CenterWindow();
  // Only OK closes with 1. Cancel, close and any other end give none.
  if (picker.ShowModal() != 1) return std::nullopt;
  std::wstring path = picker.Chosen();
  // A path of 260 characters or more leaves no room for the terminator, so 259 is the longest
  // answer.
  if (path.size() >= kMaxPath) return std::nullopt;  // the shell's buffer could not hold it
  // A drive root is answered as "D:\", a folder without its trailing separator.
  return path;
}

}  // namespace ui::toolkit
