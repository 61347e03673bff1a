// The archive layer's own checks against the real codec library: item paths, loading the library,
// compressing. Extraction of archives that the 7z command makes is in tests/e2e/archive/.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/bit7z.h"
#include "archive/item_path.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/archive/codec_library_test.h"

namespace {

namespace fs = std::filesystem;
using bit7z::BitError;

using archive::testing::kCodecLibrary;
using archive::testing::Win;
using ArchiveTest = archive::testing::CodecLibraryTest;

// Rejected here: an empty path, any ".." element, a leading separator, a drive letter with or
// without a backslash, an empty element from a doubled separator, a "." element, a colon inside a
// name, and a name ending in a dot. Both separators and a trailing one pass.
TEST(ItemPathTest, OnlyPlainRelativePathsPass) {
  struct Case {
    std::wstring path;
    bool safe;
  };
  const Case cases[] = {
      {L"Setup.exe", true},       {L"a/b/c.txt", true},  {L"a\\b", true},      {L"dir/", true},
      {L"", false},               {L"../x", false},      {L"a/../../x", false}, {L"..", false},
      {L"/etc/passwd", false},    {L"\\x", false},       {L"C:\\x", false},     {L"C:x", false},
      {L"a//b", false},           {L"./a", false},       {L"a/b:stream", false}, {L"a/x.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bit7z::SafeItemElements(c.path).has_value(), c.safe) << platform::NarrowUtf8(c.path);
  }
  // Mixed separators split into one element per name.
  EXPECT_EQ(*bit7z::SafeItemElements(L"a\\b/c"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

// version() packs major << 16 | minor, so the shift leaves the major number, which must be at
// least 16.
TEST_F(ArchiveTest, LibraryReportsItsVersion) { EXPECT_GE(library_->version() >> 16, 16u); }

TEST_F(ArchiveTest, CompressingAMissingFileFailsAndLeavesNoArchive) {
  const fs::path archive = work_ / "missing.7z";
  bit7z::BitCompressor compressor(*library_, bit7z::BitFormat::SevenZip);
  try {
    compressor.compress({{Win(work_ / "no-such-file"), L""}}, Win(archive));
    FAIL() << "no exception";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.error(), BitError::kCannotReadInput);
  }
  // The archive is written to a ".partial" file and renamed only on success, so a failed input
  // leaves nothing at the target path.
  EXPECT_FALSE(fs::exists(archive));
}

// Each case gives the loader a file it must refuse: one in a folder anyone can write, one anyone
// can write, a symlink to the real library, text, and a program. The fake codec loads but reports
// another interface layout.
TEST_F(ArchiveTest, LibraryLoadRefusals) {
  const fs::path shared = work_ / "shared";
  fs::create_directories(shared);
  fs::copy_file(kCodecLibrary, shared / "7za.dll");
  // chmod sets the exact mode, which create_directories and copy_file leave to the umask.
  chmod(shared.c_str(), 0777);
  const fs::path writable_file = work_ / "writable";
  fs::create_directories(writable_file);
  fs::copy_file(kCodecLibrary, writable_file / "7za.dll");
  chmod((writable_file / "7za.dll").c_str(), 0666);
  const fs::path linked = work_ / "linked";
  fs::create_directories(linked);
  fs::create_symlink(kCodecLibrary, linked / "7za.dll");
  const fs::path not_library = work_ / "plain";
  fs::create_directories(not_library);
  std::ofstream(not_library / "7za.dll") << "not a library";

  struct Case {
    fs::path path;
    BitError error;
  };
  const Case cases[] = {
      {work_ / "absent" / "7za.dll", BitError::kLibraryNotLoaded},
      {shared / "7za.dll", BitError::kLibraryNotLoaded},
      {writable_file / "7za.dll", BitError::kLibraryNotLoaded},
      {linked / "7za.dll", BitError::kLibraryNotLoaded},
      {not_library / "7za.dll", BitError::kLibraryNotLoaded},
      {"/bin/true", BitError::kLibraryNotLoaded},
      {KESTRUN_FAKE_CODEC, BitError::kInterfaceMismatch},
  };
  for (const auto& c : cases) {
    try {
      bit7z::Bit7zLibrary library(Win(c.path));
      // Reached only when construction succeeded, which no case allows.
      ADD_FAILURE() << c.path << " loaded";
    } catch (const bit7z::BitException& e) {
      EXPECT_EQ(e.error(), c.error) << c.path << ": " << e.what();
    }
  }
}

}  // namespace
