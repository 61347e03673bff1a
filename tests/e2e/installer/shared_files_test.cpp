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
      {"task states", states, {"", "-wal", "-shm"},
       Guarded([] { return engine::OpenInstallStatesDatabase().db() != nullptr; })},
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
}

}  // namespace
