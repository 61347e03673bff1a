// The codec library travels inside the executable, is written out as "7za.dll" into the user's
// private temporary folder and loads from there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "engine/archive/bit7z.h"
#include "engine/archive/codec_resource.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "sandbox_env.h"

namespace {

namespace fs = std::filesystem;

std::string HostBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CodecResourceTest, WrittenToAPrivateFolderAndLoaded) {
  const std::wstring folder = app::GetTempSubfolder(app::TempFolderId::kInstallResources);
  const std::wstring codec = platform::PathJoin(folder, engine::kCodecFileName);
  // Another account could have opened up the folder; writing the codec closes it again.
  chmod(platform::HostPath(folder).c_str(), 0777);
  ASSERT_EQ(engine::ReleaseCodecLibrary(codec), 0u);

  struct stat st {};
  ASSERT_EQ(stat(platform::HostPath(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(platform::HostPath(codec).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(HostBytes(platform::HostPath(codec)), HostBytes("/usr/lib/p7zip/7z.so"));

  bit7z::Bit7zLibrary library(codec);
  const fs::path work = testsupport::MakeTempDir("codec");
  std::ofstream(work / "hello.txt") << "hello";
  const std::wstring archive = platform::WindowsPathOf(work / "hello.7z");
  bit7z::BitCompressor(library, bit7z::BitFormat::SevenZip)
      .compress({{platform::WindowsPathOf(work / "hello.txt"), L""}}, archive);
  bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip).extract(archive, platform::WindowsPathOf(work / "out"));
  EXPECT_EQ(HostBytes(work / "out" / "hello.txt"), "hello");

  // Written again over itself (a second install in the same session).
  EXPECT_EQ(engine::ReleaseCodecLibrary(codec), 0u);
}

// An elevated run finds the folder (and an older codec) made by a de-elevated run of the same
// user: both are the user's. A folder of any other account is refused.
TEST(CodecResourceTest, TheSandboxUsersFolderIsAcceptedAnotherAccountsIsNot) {
  platform::MachineProfile profile;
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  const std::wstring folder = app::GetTempSubfolder(app::TempFolderId::kInstallResources);
  const std::wstring codec = platform::PathJoin(folder, engine::kCodecFileName);
  ASSERT_EQ(engine::ReleaseCodecLibrary(codec), 0u);

  struct Case {
    uid_t owner;
    bool accepted;
  };
  for (const Case c : {Case{65534, true}, Case{0, true}, Case{12345, false}}) {
    SCOPED_TRACE(c.owner);
    ASSERT_EQ(chown(platform::HostPath(folder).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chown(platform::HostPath(codec).c_str(), c.owner, c.owner), 0);
    if (c.accepted) {
      EXPECT_EQ(engine::ReleaseCodecLibrary(codec), 0u);
      EXPECT_NO_THROW(bit7z::Bit7zLibrary{codec});
    } else {
      EXPECT_NE(engine::ReleaseCodecLibrary(codec), 0u);
      EXPECT_THROW(bit7z::Bit7zLibrary{codec}, bit7z::BitException);
    }
  }
}

TEST(CodecResourceTest, AFolderThatCannotBeMadeGivesAnError) {
  const fs::path work = testsupport::MakeTempDir("codec-blocked");
  std::ofstream(work / "file") << "a file where the folder should be";
  EXPECT_NE(engine::ReleaseCodecLibrary(platform::WindowsPathOf(work / "file" / "7za.dll")), 0u);
}

}  // namespace
