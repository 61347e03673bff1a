// The end of a silent install: the shortcuts carry the client type's name, and a run whose shortcuts
// cannot be made (a full disk) does not end 0; the next run, with room, makes them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"

namespace {

using namespace installer::testing;

const std::string kLastLink = "HKCU\\SOFTWARE\\Corvane\\Kestrun\\Env\\Values\\LastLnk";

class InstallEndTest : public InstallerProcessTest {};

// The desktop shortcut and "LastLnk" take the name of the client type the run writes. One process
// per row: the layer keeps the sandbox's folders for the process once it has used them.
struct ClientTypeRow {
  int client_type;  // -1: none configured
  std::string name;
};
class ShortcutNameTest : public InstallerProcessTest, public ::testing::WithParamInterface<ClientTypeRow> {};

TEST_P(ShortcutNameTest, TheShortcutCarriesTheClientTypesName) {
  json channel = SilentChannel();
  if (GetParam().client_type != -1) channel["client_type"] = GetParam().client_type;
  ASSERT_EQ(RunInstaller(channel), 0) << LastRunLog();
  const InstallTraces traces = Traces();
  EXPECT_EQ(traces.registry.count(kLastLink) ? traces.registry.at(kLastLink) : "(missing)", "sz:" + GetParam().name);
  const fs::path desktop = platform::HostPath(platform::GetKnownFolder(platform::KnownFolder::Desktop));
  EXPECT_TRUE(fs::exists(desktop / (GetParam().name + ".lnk"))) << LastRunLog();
}

INSTANTIATE_TEST_SUITE_P(ClientTypes, ShortcutNameTest,
                         ::testing::Values(ClientTypeRow{-1, "CorvaneLumora-畅玩手机软件游戏"},
                                           ClientTypeRow{4, "Lumora：小游戏盒子"}),
                         [](const ::testing::TestParamInfo<ClientTypeRow>& info) {
                           return info.param.client_type == -1 ? std::string("NoneConfigured")
                                                               : "ClientType" + std::to_string(info.param.client_type);
                         });

// A desktop with no room left: the run fails with the shortcut's code and says why on stderr; the
// next run, with room, ends 0 with both shortcuts made.
TEST_F(InstallEndTest, AShortcutThatCannotBeMadeFailsTheRunAndTheNextRunMakesIt) {
  const fs::path desktop = platform::HostPath(platform::GetKnownFolder(platform::KnownFolder::Desktop));
  ASSERT_TRUE(platform::CreateDirectories(platform::GetKnownFolder(platform::KnownFolder::Desktop)));
  struct stat owner {};
  ASSERT_EQ(::stat(desktop.c_str(), &owner), 0);
  const std::string mount = "mount -t tmpfs -o size=16k,mode=" + fmt::format("{:o}", owner.st_mode & 07777) +
                            ",uid=" + std::to_string(owner.st_uid) + ",gid=" + std::to_string(owner.st_gid) +
                            " tmpfs '" + desktop.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  {
    std::ofstream fill(desktop / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  const int full = RunInstaller();
  const std::string said = ReadText(dir_ / "stderr.txt");
  const InstallTraces after_full = Traces();
  std::system(("umount '" + desktop.string() + "'").c_str());
  EXPECT_EQ(full, 10) << LastRunLog();
  EXPECT_NE(said.find("exit 10 (a shortcut could not be made): cannot make the shortcut"), std::string::npos) << said;
  EXPECT_EQ(after_full.registry.count("HKCU\\SOFTWARE\\Corvane\\Kestrun\\Version"), 0u);

  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  const InstallTraces after = Traces();
  EXPECT_EQ(after.shortcuts.size(), 2u);
  EXPECT_EQ(after.registry.count("HKCU\\SOFTWARE\\Corvane\\Kestrun\\Version"), 1u);
}

}  // namespace
