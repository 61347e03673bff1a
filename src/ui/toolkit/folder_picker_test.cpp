#include "ui/toolkit/folder_picker.h"

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "ui/toolkit/testing/driver.h"
#include "ui/toolkit/testing/test_windows.h"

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
    ASSERT_TRUE(platform::SaveDriveTable(drives));
    ASSERT_TRUE(platform::CreateDirectories(L"D:\\Games\\Old"));
    ASSERT_TRUE(platform::CreateDirectories(L"C:\\Users"));
    ASSERT_TRUE(platform::WriteFileBytes(L"D:\\notes.txt", "x"));
  }
  // Opens folders from the drive list down, then selects the last name and confirms.
  void Script(std::vector<std::wstring> path) {
    driver.OnModal(kPicker, [this, path](WindowImplBase& w) {
      auto* list = w.FindControl<List>(L"folder_list");
      for (std::size_t i = 0; i < path.size(); ++i) {
        ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", path[i])) << platform::NarrowUtf8(path[i]);
        if (i + 1 < path.size()) {
          ASSERT_TRUE(driver.ClickItem(kPicker, L"folder_list", path[i]));
        }
      }
      shown.clear();
      for (std::size_t i = 0; i < list->GetCount(); ++i) shown.push_back(list->GetItemText(i));
      driver.Click(kPicker, L"ok_btn");
    });
  }
  testing::Driver driver;
  std::vector<std::wstring> shown;
};

TEST_F(FolderPickerTest, ChosenFolderIsAWindowsPath) {
  Script({L"D:", L"Games"});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"D:\\Games"));
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"Games"}));  // folders only
  Script({L"C:"});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::optional<std::wstring>(L"C:\\"));
}

TEST_F(FolderPickerTest, DrivesOfTheMachineOnly) {
  driver.OnModal(kPicker, [this](WindowImplBase& w) {
    auto* list = w.FindControl<List>(L"folder_list");
    for (std::size_t i = 0; i < list->GetCount(); ++i) shown.push_back(list->GetItemText(i));
    driver.Click(kPicker, L"cancel_btn");
  });
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"C:", L"D:"}));  // not Z:, the host's own root
}

TEST_F(FolderPickerTest, CancelCloseAndOverlongPathsGiveNone) {
  for (const wchar_t* control : {L"cancel_btn", L"close_btn"}) {
    driver.AnswerModal(kPicker, control);
    EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  }
  const std::wstring long_a(200, L'a'), long_b(57, L'b');  // "D:\" + 200 + "\" + 57 = 261 characters
  ASSERT_TRUE(platform::CreateDirectories(L"D:\\" + long_a + L"\\" + long_b));
  ASSERT_TRUE(platform::CreateDirectories(L"D:\\" + long_a + L"\\" + long_b.substr(2)));
  Script({L"D:", long_a, long_b});
  EXPECT_EQ(SHBrowseForFolderW(0, L"", 0x43), std::nullopt);
  Script({L"D:", long_a, long_b.substr(2)});  // 259 characters fit with the terminator
  const auto fits = SHBrowseForFolderW(0, L"", 0x43);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 259u);
}

}  // namespace
}  // namespace ui::toolkit
