// The codec library travels inside the executable, is written out as "7za.dll" into the user's
// private temporary folder and loads from there.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "engine/archive/bit7z.h"
#include "engine/archive/codec_resource.h"
#include "platform/files.h"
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

TEST(CodecResourceTest, AFolderThatCannotBeMadeGivesAnError) {
  const fs::path work = testsupport::MakeTempDir("codec-blocked");
  std::ofstream(work / "file") << "a file where the folder should be";
  EXPECT_NE(engine::ReleaseCodecLibrary(platform::WindowsPathOf(work / "file" / "7za.dll")), 0u);
}

}  // namespace
