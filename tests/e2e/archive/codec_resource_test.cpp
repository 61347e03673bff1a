// The codec library travels inside the executable, is written out as "7za.dll" into a private
// temporary folder (the administrator's for an elevated process, the user's otherwise) and loads
// from there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "archive/bit7z.h"
#include "archive/codec_resource.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace {

namespace fs = std::filesystem;

std::string HostBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CodecResourceTest, WrittenToAPrivateFolderAndLoaded) {
  const std::wstring folder = app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources);
  const std::wstring codec = platform::PathJoin(folder, archive::kCodecFileName);
  // Another account could have opened up the folder; writing the codec closes it again.
  chmod(platform::HostPath(folder).c_str(), 0777);
  ASSERT_EQ(archive::ReleaseCodecLibrary(codec), 0u);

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
  EXPECT_EQ(archive::ReleaseCodecLibrary(codec), 0u);
}

// An elevated run keeps its codec library in the administrator's temporary folder, a de-elevated
// run of the same user its own in the user's: each loads its own copy, root never the user's, and a
// folder of any other account takes none.
TEST(CodecResourceTest, EachTokenLoadsItsOwnCopyAndRootNeverTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  platform::MachineProfile profile;
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  const std::wstring own = platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources),
                                              archive::kCodecFileName);
  EXPECT_TRUE(own.starts_with(L"C:\\Windows\\Temp\\")) << platform::NarrowUtf8(own);
  ASSERT_EQ(archive::ReleaseCodecLibrary(own), 0u);
  EXPECT_NO_THROW(bit7z::Bit7zLibrary{own});

  const std::wstring folder = app::GetTempSubfolder(app::TempFolderId::kInstallResources);
  const std::wstring users = platform::PathJoin(folder, archive::kCodecFileName);
  const auto user_releases_and_loads = [&] {
    try {
      return archive::ReleaseCodecLibrary(users) == 0 && bit7z::Bit7zLibrary(users).version() != 0;
    } catch (const bit7z::BitException&) {
      return false;
    }
  };
  EXPECT_TRUE(testsupport::RunInChild(true, user_releases_and_loads));
  EXPECT_THROW(bit7z::Bit7zLibrary{users}, bit7z::BitException);

  ASSERT_EQ(chown(platform::HostPath(folder).c_str(), 12345, 12345), 0);
  EXPECT_FALSE(testsupport::RunInChild(true, user_releases_and_loads));
}

TEST(CodecResourceTest, AFolderThatCannotBeMadeGivesAnError) {
  const fs::path work = testsupport::MakeTempDir("codec-blocked");
  std::ofstream(work / "file") << "a file where the folder should be";
  EXPECT_NE(archive::ReleaseCodecLibrary(platform::WindowsPathOf(work / "file" / "7za.dll")), 0u);
}

}  // namespace
