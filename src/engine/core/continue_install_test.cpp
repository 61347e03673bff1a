/*
 * Tests the continue-install task against a sandboxed data root and registry, checking the task
 * file's exact bytes and permissions, the Run value, the log and every "auto_continue_install"
 * event a recording reporter collects. SetUp opens the log, initialises the product "Kestrun",
 * installs the recorder and creates the data root, which the save never makes itself. Events
 * flattens each event to "action result count 'pkgname' extra_code", so a whole sequence compares
 * in one expectation. The last test runs child processes as a separate sandbox user to check that
 * another account can neither read nor replace the saved task.
 */
#include "engine/core/continue_install.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/net/recording_event_reporter.h"

namespace engine {
namespace {

using namespace testing;
// The same key the code writes under HKEY_CURRENT_USER.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Logger::Instance().Open("kestrun_install");
    app::MultiInst::Instance().Init(L"Kestrun");
    // Installed before any call under test; TearDown clears it so later tests report nowhere.
    net::SetEventReporter(reporter_);
    root_ = app::MultiInst::Instance().GetDataRoot();
    // Needed because SaveContinueInstallTaskInfo only checks that the data root exists.
    ASSERT_TRUE(platform::CreateDirectories(root_));
    file_ = platform::PathJoin(platform::PathJoin(root_, L"continue_install_task"), L"task.json");
  }
  void TearDown() override { net::SetEventReporter(nullptr); }

  // action, result, count, pkgname, extra_code of every "auto_continue_install" event
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& e : reporter_->Events()) {
      // Any other event name fails the test.
      EXPECT_EQ(e.name, "auto_continue_install");
      out.push_back(e.params.at("action") + " " + e.params.at("result") + " " + e.params.at("count") + " '" +
                    e.params.at("pkgname") + "' " + e.params.at("extra_code"));
    }
    return out;
  }

  std::shared_ptr<net::testing::RecordingEventReporter> reporter_ =
      std::make_shared<net::testing::RecordingEventReporter>();
  std::wstring root_;
  std::wstring file_;
};

TEST_F(ContinueInstallTest, SavedReadAndRemoved) {
  // Count 2, the param, an empty display name and timestamp 0, as the expected bytes show.
  const ContinueInstallTask task{2, R"({"app_id":"com.x","channel_id":5})", "", 0};
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  // Keys in sorted order, installer_param escaped as a string, with no whitespace.
  EXPECT_EQ(platform::ReadFileBytes(file_),
            R"({"count":2,"display_name":"","installer_param":"{\"app_id\":\"com.x\",\"channel_id\":5}","timestamp":0})");
  // Only the owner may read the saved configuration.
  using std::filesystem::perms;
  // Masking with perms::all drops the special bits: the folder is 0700 and the file 0600.
  EXPECT_EQ(std::filesystem::status(platform::HostPath(platform::PathParent(file_))).permissions() & perms::all,
            perms::owner_all);
  EXPECT_EQ(std::filesystem::status(platform::HostPath(file_)).permissions() & perms::all,
            perms::owner_read | perms::owner_write);

  const auto read = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 2);
  EXPECT_EQ(read->installer_param, task.installer_param);
  // Reading leaves the file for a later remove.
  EXPECT_TRUE(platform::PathExists(file_));

  ASSERT_TRUE(SetInstallerAutoStart());
  // The extra_code 1 shows as the last field of the third event.
  RemoveContinueInstallTask(task.installer_param, task.count, 1);
  EXPECT_FALSE(platform::PathExists(file_));
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, kRunKey, L"KestrunInstaller", L"<none>"), L"<none>");
  // A second remove finds no file yet reports result 0; "not json" leaves pkgname empty and logs
  // the parse failure checked below.
  RemoveContinueInstallTask("not json", 1, 0);
  // Save (2 1), read (3 1), then the two removes (action 1, result 0).
  EXPECT_EQ(Events(), (std::vector<std::string>{"2 1 2 'com.x' 0", "3 1 2 'com.x' 0", "1 0 2 'com.x' 1",
                                                "1 0 1 '' 0"}));
  EXPECT_EQ(reporter_->Events()[0].params.at("from_source"), task.installer_param);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("save task info "), std::string::npos);
  EXPECT_NE(log.find("remove continue install task file. path "), std::string::npos);
  EXPECT_NE(log.find("auto continue install. report. parse json failed e:"), std::string::npos);
}

// Count 1 is saved, then count 3 is refused and the earlier bytes stay.
TEST_F(ContinueInstallTest, ThirdContinuationIsRefusedAndLeavesTheFile) {
  ASSERT_TRUE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  const auto before = platform::ReadFileBytes(file_);
  EXPECT_FALSE(SaveContinueInstallTaskInfo({3, "{}", "", 0}));
  EXPECT_EQ(platform::ReadFileBytes(file_), before);
  // The refusal is reported as action 2 with result 1 and count 3.
  EXPECT_EQ(Events().back(), "2 1 3 '' 0");
  EXPECT_NE(ReadLog().find("save continue install task limit! 3 3"), std::string::npos);
}

// A data root that cannot be made: a file stands in its place.
TEST_F(ContinueInstallTest, MissingDataRoot) {
  // A file in the root's place makes IsDirectory false, so every call takes its no-root path.
  ASSERT_TRUE(platform::RemoveAll(root_));
  ASSERT_TRUE(platform::WriteFileBytes(root_, "not a folder"));
  // Set first, so the expectation below shows remove deleting it without a data root.
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, kRunKey, L"KestrunInstaller", L"x"));
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  RemoveContinueInstallTask("{}", 1, 0);
  // The logon entry goes even without a data root; only the save reports.
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, kRunKey, L"KestrunInstaller", L"<none>"), L"<none>");
  // Only the save reports, with result 2; the read and the remove send nothing.
  EXPECT_EQ(Events(), (std::vector<std::string>{"2 2 1 '' 0"}));
  // Nothing recreated the data root.
  EXPECT_FALSE(platform::IsDirectory(root_));
}

TEST_F(ContinueInstallTest, UnreadableTaskFilesYieldNoTask) {
  // Each text with whether it should still yield a task: a missing key, a string count, an
  // over-range count, a negative timestamp, a non-string param, cut-off JSON and an array all
  // fail; only the last case reads.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"count":1,"installer_param":"{}","display_name":""})", false},  // no timestamp
      {R"({"count":"1","installer_param":"{}","display_name":"","timestamp":0})", false},
      {R"({"count":10000000000,"installer_param":"{}","display_name":"","timestamp":0})", false},
      {R"({"count":1,"installer_param":"{}","display_name":"","timestamp":-1})", false},
      {R"({"count":1,"installer_param":5,"display_name":"","timestamp":0})", false},
      {R"({"count":1,"installer_param":"{}","display_name":"",)", false},
      {R"([1,2])", false},
      {R"({"count":true,"installer_param":"{}","display_name":"","timestamp":1.5})", true},
  };
  // Made directly so each case's bytes are written raw, bypassing the save.
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(file_)));
  for (const auto& [text, ok] : cases) {
    ASSERT_TRUE(platform::WriteFileBytes(file_, text));
    EXPECT_EQ(TryGetContinueInstallTaskInfo().has_value(), ok) << text;
  }
  // Only the readable case reports, its boolean count read as 1.
  EXPECT_EQ(Events(), (std::vector<std::string>{"3 1 1 '' 0"}));
  EXPECT_NE(ReadLog().find("try get task info. parse json failed e:"), std::string::npos);
}

TEST_F(ContinueInstallTest, LogonEntryStartsTheLauncherToContinue) {
  testsupport::AddDrives(L"P");
  ASSERT_TRUE(app::MultiInst::Instance().SetInstallPath(L"C:\\P"));
  ASSERT_TRUE(SetInstallerAutoStart());
  // The trailing space follows the last quoted value.
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, kRunKey, L"KestrunInstaller", L""),
            L"\"C:\\P\\Application\\KestrunLauncher.exe\" --auto-continue-install \"1\" --from \"9\" "
            L"--launch-proc-name \"KestrunInstaller.exe\" ");
}

// The store reads and removes the same file the free functions saved; Report(5, ...) passes
// through unchanged.
TEST_F(ContinueInstallTest, StartUpReadsTheTaskThroughTheStore) {
  ContinueInstallTaskFiles store;
  ASSERT_TRUE(SaveContinueInstallTaskInfo({1, R"({"app_id":"a"})", "", 0}));
  const auto task = store.TryGetTask();
  ASSERT_TRUE(task);
  store.RemoveTask(task->installer_param, task->count, 0);
  store.Report(5, 0, "", 0, 0);
  EXPECT_FALSE(platform::PathExists(file_));
  EXPECT_EQ(Events(), (std::vector<std::string>{"2 1 1 'a' 0", "3 1 1 'a' 0", "1 0 1 'a' 0", "5 0 0 '' 0"}));
}

// A task read, changed or removed in a run of its own, elevated or de-elevated.
constexpr const char* kTaskParam = R"({"app_id":"a"})";
// Each child opens its own log and initialises the same product, so it looks at the same data
// root.
void StartRunOfTheProduct() {
  base::Logger::Instance().Open("kestrun_install");
  app::MultiInst::Instance().Init(L"Kestrun");
}
// Succeeds only when the child reads the task and finds the same installer_param.
const testsupport::ChildBody kReadTask("continue-task-read", [](const std::vector<std::string>&) {
  StartRunOfTheProduct();
  const auto task = TryGetContinueInstallTaskInfo();
  return task && task->installer_param == kTaskParam;
});
// Tries to overwrite the task file at the path passed as its first argument.
const testsupport::ChildBody kChangeTask("continue-task-change", [](const std::vector<std::string>& args) {
  StartRunOfTheProduct();
  return platform::WriteFileBytes(platform::WidenUtf8(args.at(0)), R"({"count":1,"installer_param":"{}"})");
});

// The elevated run's task is root's alone: the elevated relaunch reads it, the user's processes
// can neither read nor replace it. A deletion that fails reports the system's code (here a file
// where the task's folder should be: the path is not found).
TEST_F(ContinueInstallTest, TheElevatedRunsTaskIsItsAloneAndAFailedDeletionSaysWhy) {
  // Children then run as a user other than the one that saved the task.
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  ASSERT_TRUE(SaveContinueInstallTaskInfo({1, kTaskParam, "", 0}));
  // With the first argument false the child reads the task; with it true it can neither read it
  // nor replace it.
  EXPECT_TRUE(testsupport::RunChildBody(false, kReadTask));
  EXPECT_FALSE(testsupport::RunChildBody(true, kReadTask));
  EXPECT_FALSE(testsupport::RunChildBody(true, kChangeTask, {platform::NarrowUtf8(file_)}));
  // The parent still reads the original param, so the child's write did not land.
  const auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->installer_param, kTaskParam);
  RemoveContinueInstallTask(kTaskParam, 1, 0);
  EXPECT_FALSE(platform::PathExists(file_));

  // A file where the task's folder was makes the deletion fail with path not found, the 3 in the
  // last event.
  ASSERT_TRUE(platform::RemoveAll(platform::PathParent(file_)));
  ASSERT_TRUE(platform::WriteFileBytes(platform::PathParent(file_), "not a folder"));
  RemoveContinueInstallTask(kTaskParam, 1, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"2 1 1 'a' 0", "3 1 1 'a' 0", "1 0 1 'a' 0", "1 3 1 'a' 0"}));
  EXPECT_NE(ReadLog().find("remove continue install task file. path "), std::string::npos);
}

}  // namespace
}  // namespace engine
