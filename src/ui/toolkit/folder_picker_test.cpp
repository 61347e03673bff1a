/*
 * Tests the folder picker through a UI driver, using a drive table with an added D: drive backed
 * by a temporary host folder. SetUp makes D:\Games\Old, C:\Users and the file D:\notes.txt. The
 * tests arrange what to do once the picker's modal window opens, then call SHBrowseForFolderW and
 * check its answer and the rows the list showed. Flags 0x43 set kBifReturnOnlyFsDirs,
 * kBifDontGoBelowDomain and kBifNewDialogStyle.
 */
#include "ui/toolkit/folder_picker.h"

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"

namespace ui::toolkit {
namespace {

constexpr const wchar_t* kPicker = L"kestrun_folder_picker";

class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseEmbeddedSkinsHeadless();
    auto drives = platform::LoadDriveTable();
    platform::DriveInfo d;
    d.letter = L'D';
    d.host = testsupport::MakeTempDir("drive-d");
    drives.push_back(d);
    ASSERT_TRUE(platform::SaveDriveTableForTesting(drives));
    ASSERT_TRUE(platform::CreateDirectories(L"D:\\Games\\Old"));
    ASSERT_TRUE(platform::CreateDirectories(L"C:\\Users"));
    // A plain file at the root of D:, which the list must leave out.
    ASSERT_TRUE(platform::WriteFileBytes(L"D:\\notes.txt", "x"));
  }
  // Opens folders from the drive list down, then selects the last name and confirms.
  void Script(std::vector<std::wstring> path) {
    driver.OnModal(kPicker, [this, path](WindowImplBase& w) {
      auto* list = w.FindControl<List>(L"folder_list");
      for (std::size_t i = 0; i < path.size(); ++i) {
        // The first click selects the row. For every name but the last, a second click on the now
        // selected row activates it and opens that folder.
        ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", path[i])) << platform::NarrowUtf8(path[i]);
        if (i + 1 < path.size()) {
          ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", path[i]));
        }
      }
      // Records the rows of the last folder opened, then confirms with OK.
      shown.clear();
      for (std::size_t i = 0; i < list->GetCount(); ++i) shown.push_back(list->GetItemText(i));
      driver.Click(kPicker, L"ok_btn");
    });
  }
  testing::Driver driver;
  std::vector<std::wstring> shown;
};

TEST_F(FolderPickerTest, ChosenFolderIsAWindowsPath) {
  // D: is opened and Games selected, and the answer joins them as "D:\Games".
  Script({L"D:", L"Games"});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"D:\\Games"));
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"Games"}));  // folders only
  // Selecting a drive row and confirming answers the root together with its separator.
  Script({L"C:"});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"C:\\"));
}

TEST_F(FolderPickerTest, DrivesOfTheMachineOnly) {
  driver.OnModal(kPicker, [this](WindowImplBase& w) {
    auto* list = w.FindControl<List>(L"folder_list");
    for (std::size_t i = 0; i < list->GetCount(); ++i) shown.push_back(list->GetItemText(i));
    // Cancel closes the window with 2, so the call gives none.
    driver.Click(kPicker, L"cancel_btn");
  });
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"C:", L"D:"}));  // not Z:, the host's own root
}

TEST_F(FolderPickerTest, CancelCloseAndOverlongPathsGiveNone) {
  // Both buttons close with 2.
  for (const wchar_t* control : {L"cancel_btn", L"close_btn"}) {
    driver.AnswerModal(kPicker, control);
    EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  }
  const std::wstring long_a(200, L'a'), long_b(57, L'b');  // "D:\" + 200 + "\" + 57 = 261 characters
  ASSERT_TRUE(platform::CreateDirectories(L"D:\\" + long_a + L"\\" + long_b));
  ASSERT_TRUE(platform::CreateDirectories(L"D:\\" + long_a + L"\\" + long_b.substr(2)));
  // This path has 261 characters, too many for the buffer, so the answer is none.
  Script({L"D:", long_a, long_b});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  Script({L"D:", long_a, long_b.substr(2)});  // 259 characters fit with the terminator
  const auto fits = SHBrowseForFolderW(0, L"", 0x43);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 259u);
}

class ManyFoldersTest : public FolderPickerTest {
 protected:
  void SetUp() override {
    FolderPickerTest::SetUp();
    // With Games, D: holds 32 folders. The zero in f01..f09 makes the sorted order follow the
    // numbering.
    for (int i = 1; i <= 31; ++i) {
      ASSERT_TRUE(platform::CreateDirectories(L"D:\\" + Name(i)));
    }
  }
  static std::wstring Name(int i) { return (i < 10 ? L"f0" : L"f") + std::to_wstring(i); }
  // Opens D: and leaves the list at its top.
  void OpenD() {
    // The first click selects D:, and the second activates it and opens it.
    ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", L"D:"));
    ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", L"D:"));
  }
};

// Of 32 folders (Games and f01..f31) the first dozen are in sight; the last one is reached by the
// wheel, by keys, and by typing its path.
TEST_F(ManyFoldersTest, TheLastFolderIsReachedByWheelKeysAndTyping) {
  driver.OnModal(kPicker, [this](WindowImplBase&) {
    OpenD();
    EXPECT_FALSE(driver.ClickItem(kPicker, L"folder_list", Name(31)));  // out of sight
    // Downward wheel steps scroll the list until f31 is in sight and can be clicked.
    for (int i = 0; i < 20; ++i) driver.Wheel(kPicker, L"folder_list", -1);
    ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", Name(31)));
    driver.Click(kPicker, L"ok_btn");
  });
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"D:\\f31"));

  driver.OnModal(kPicker, [this](WindowImplBase& w) {
    OpenD();
    // PageDown and End move the selection to f31, the last row, and Up moves it back to f30.
    driver.Press(kPicker, Key::kPageDown);
    driver.Press(kPicker, Key::kEnd);
    driver.Press(kPicker, Key::kUp);
    auto* list = w.FindControl<List>(L"folder_list");
    EXPECT_EQ(list->GetItemText(static_cast<std::size_t>(list->GetCurSel())), Name(30));
    driver.Press(kPicker, Key::kEnter);  // opens it
    // Activating the row with Enter opens the folder without ending the window.
    ASSERT_NE(w.GetHWND(), 0u);
    EXPECT_EQ(w.FindControl<Label>(L"path_label")->GetText(), L"D:\\f30");
    driver.Press(kPicker, Key::kEnter);  // the default button: the folder shown
  });
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"D:\\f30"));

  driver.OnModal(kPicker, [this](WindowImplBase& w) {
    // The click gives the editable path field the focus; one Backspace per character then empties
    // it.
    ASSERT_TRUE(driver.Click(kPicker, L"path_label"));
    for (std::size_t i = w.FindControl<Label>(L"path_label")->GetText().size(); i > 0; --i) driver.Press(kPicker, Key::kBackspace);
    driver.Type(kPicker, L"D:\\nowhere");
    driver.Press(kPicker, Key::kEnter);  // no such folder: nothing opens
    EXPECT_EQ(w.FindControl<List>(L"folder_list")->GetItemText(0), L"C:");
    // Seven Backspaces remove "nowhere" and leave "D:\", to which "f31" is added.
    for (int i = 0; i < 7; ++i) driver.Press(kPicker, Key::kBackspace);
    driver.Type(kPicker, L"f31");
    driver.Press(kPicker, Key::kEnter);
    EXPECT_EQ(w.FindControl<Label>(L"path_label")->GetText(), L"D:\\f31");
    driver.Press(kPicker, Key::kTab);  // the focus leaves the field
    driver.Press(kPicker, Key::kEscape);
  });
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);  // Esc is the close button
}

TEST_F(FolderPickerTest, NewFolderButtonAsTheFlagsAsk) {
  // 0x43 has the new dialog style without kBifNoNewFolderButton. 0x3 lacks the style, and 0x243
  // adds the no-button flag.
  for (const auto& [flags, shown] : {std::pair{0x43u, true}, std::pair{0x3u, false}, std::pair{0x243u, false}}) {
    driver.OnModal(kPicker, [&, shown = shown](WindowImplBase& w) {
      EXPECT_EQ(w.FindControl<Control>(L"new_folder_btn")->IsVisible(), shown);
      if (!shown) return driver.Click(kPicker, L"cancel_btn"), void();
      EXPECT_FALSE(driver.Click(kPicker, L"new_folder_btn"));  // not among the drives
      ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", L"D:"));
      ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", L"D:"));
      // Inside D:, the first click makes "新建文件夹". The second finds that name taken, makes "新建文件夹
      // (2)" and selects it, so OK answers it.
      ASSERT_TRUE(driver.Click(kPicker, L"new_folder_btn"));
      ASSERT_TRUE(driver.Click(kPicker, L"new_folder_btn"));
      driver.Click(kPicker, L"ok_btn");
    });
    const auto chosen = SHBrowseForFolderW(0, L"", flags);
    if (shown) {
      EXPECT_EQ(chosen, std::optional<std::wstring>(L"D:\\新建文件夹 (2)"));
      // The first new folder stays on disk next to the second.
      EXPECT_TRUE(platform::IsDirectory(L"D:\\新建文件夹"));
    }
  }
}

}  // namespace
}  // namespace ui::toolkit
