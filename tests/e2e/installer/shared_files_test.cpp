// The files the elevated installer writes in the user's folders, attacked as the user can: its
// de-elevated process plants a link at the file's name or at one of its journal files. The elevated
// write never goes through the link.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "archive/codec_resource.h"
#include "engine/core/task_state.h"
#include "identity/ini_profile.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "link_attack.h"
#include "sandbox_env.h"

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* what;
  std::wstring file;
  std::vector<std::string> planted;  // after the file's name
  std::function<bool()> write;       // the elevated write; false when it failed
};

template <class F>
std::function<bool()> Guarded(F body) {
  return [body] {
    try {
      return body();
    } catch (const std::exception&) {
      return false;
    }
  };
}

TEST(SharedFilesTest, TheInstallersWritesInTheUsersFoldersFollowNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  app::MultiInst::Instance().Init(L"Kestrun");
  const std::wstring ini = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData) +
                           L"\\Corvane\\TravikConfig\\kestrun_installer.ini";
  ASSERT_TRUE(identity::CreateParentFolder(ini));
  // The OEM table of a run with root's rights is not in the user's folders (config_tables.h).
  const std::wstring states =
      platform::PathJoin(app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kDb, true), L"install_states.db");
  const std::wstring codec = platform::PathJoin(app::GetTempSubfolder(app::TempFolderId::kInstallResources),
                                                archive::kCodecFileName);
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(codec)));
  const std::vector<Row> rows = {
      {"INI counters", ini, {"", ".tmp", ".tmp" + std::to_string(getpid())},
       [&] { return identity::WriteProfileStrings(ini, {{L"kestrun_installer.exe", {{L"logid", L"7"}}}}); }},
      {"codec written before loading", codec, {""}, [&] { return archive::ReleaseCodecLibrary(codec) == 0; }},
  };
  for (const auto& row : rows) {
    for (const auto& suffix : row.planted) {
      EXPECT_EQ(testsupport::PlantLinkThenWrite(platform::HostPath(row.file), suffix, row.write), "")
          << row.what << ", link at \"" << suffix << "\"";
    }
    // With the links gone, the same write works.
    EXPECT_TRUE(testsupport::RunInChild(false, row.write)) << row.what;
  }
  // The task states of an elevated run are root's own: links the user plants at its own file's
  // names are neither followed nor replaced, and root's file takes the row.
  const testsupport::AdministratorSecret secret;
  const fs::path users_states = platform::HostPath(states);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path link = users_states.string() + suffix;
    ASSERT_TRUE(testsupport::RunInChild(true, [&] { return ::symlink(secret.path().c_str(), link.c_str()) == 0; }));
  }
  EXPECT_TRUE(testsupport::RunInChild(false, Guarded([] {
    engine::TaskState task;
    task.pkgname = "com.example.app";
    task.status = "Installed";
    return engine::SetInstallState(engine::OpenInstallStatesDatabase(), task);
  })));
  EXPECT_TRUE(secret.Untouched());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_TRUE(fs::is_symlink(users_states.string() + suffix)) << suffix;
  }
  EXPECT_TRUE(fs::exists(platform::HostPath(L"C:\\ProgramData\\Corvane\\Kestrun\\db\\install_states.db")));
}

}  // namespace
