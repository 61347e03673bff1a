// Run-time libraries: which files load, and that the loader's name for a loaded library never
// hands it out for another file.
#include "platform/library.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "sandbox_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemLibrary = "/usr/lib/p7zip/7z.so";

TEST(Library, LoadsOnlyCheckedFilesAndNeverAnotherFileUnderAnOldName) {
  const fs::path folder = testsupport::MakeTempDir("libraries");
  fs::copy_file(kSystemLibrary, folder / "codec.so");
  std::ofstream(folder / "text.so") << "not a library";
  const std::wstring codec = WindowsPathOf(folder / "codec.so");

  LoadedLibrary first = LoadCheckedLibrary(codec);
  ASSERT_TRUE(first.handle) << first.error;
  EXPECT_TRUE(LibraryFunction<int (*)()>(first.handle, "CreateObject"));
  EXPECT_FALSE(LibrarySymbol(first.handle, "NoSuchExport"));
  // The same file again is the same object, which now outlives the first descriptor.
  LoadedLibrary second = LoadCheckedLibrary(codec);
  ASSERT_EQ(second.handle, first.handle);
  UnloadLibrary(first);
  LoadedLibrary text = LoadCheckedLibrary(WindowsPathOf(folder / "text.so"));
  EXPECT_FALSE(text.handle);
  EXPECT_NE(text.error, "");
  UnloadLibrary(second);

  fs::permissions(folder / "codec.so", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(LoadCheckedLibrary(codec).error, "it or its folder can be written by another account");
  fs::create_symlink(kSystemLibrary, folder / "link.so");
  EXPECT_EQ(LoadCheckedLibrary(WindowsPathOf(folder / "link.so")).error, "not a readable file");
}

}  // namespace
}  // namespace platform
