// Run-time libraries: which files load, and that the loader's name for a loaded library never
// hands it out for another file.
#include "platform/library.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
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
  EXPECT_EQ(LoadCheckedLibrary(codec).error, "it or a folder on its way can be changed by another account");
  fs::create_symlink(kSystemLibrary, folder / "link.so");
  EXPECT_EQ(LoadCheckedLibrary(WindowsPathOf(folder / "link.so")).error, "not a readable file");
}

// A process with root's rights loads only what root alone can change: a library of the user's, or one
// in a folder of the user's anywhere on its way, never runs as root; the user's own processes load
// the user's libraries.
TEST(Library, RootLoadsOnlyWhatRootAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  LayOutSandbox();  // the drive's root the administrator's, the profile the user's
  const fs::path marks = testsupport::SandboxRoot() / "planted.jsonl";
  const auto root_marks = [&] {
    std::ifstream in(marks);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find("\"uid\": 0,") != std::string::npos;
    return count;
  };
  const uid_t user = SandboxUser().uid;
  struct Case {
    const char* what;
    const char* user_owns;  // relative to the case's folder; empty: nothing
    bool loads;
  };
  const Case cases[] = {
      {"root's library in root's folders", "", true},
      {"the user's library", "outer/inner/planted.so", false},
      {"root's library in the user's folder", "outer/inner", false},
      {"root's library below a folder of the user's", "outer", false},
  };
  int loaded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = HostPath(L"C:\\Libraries\\" + std::to_wstring(&c - cases));
    fs::create_directories(folder / "outer" / "inner");
    fs::copy_file(KESTRUN_PLANTED_LIBRARY, folder / "outer" / "inner" / "planted.so");
    if (*c.user_owns) {
      ASSERT_EQ(::chown((folder / c.user_owns).c_str(), user, user), 0);
    }
    LoadedLibrary library = LoadCheckedLibrary(WindowsPathOf(folder / "outer" / "inner" / "planted.so"));
    EXPECT_EQ(library.handle != nullptr, c.loads) << library.error;
    if (!c.loads) {
      EXPECT_EQ(library.error, "it or a folder on its way can be changed by another account");
    }
    loaded += library.handle != nullptr;
    EXPECT_EQ(root_marks(), loaded);
    UnloadLibrary(library);
  }
  // The user's own process loads the user's library.
  const fs::path folder = HostPath(GetKnownFolder(KnownFolder::Profile));
  fs::copy_file(KESTRUN_PLANTED_LIBRARY, folder / "planted.so");
  ASSERT_EQ(::chown((folder / "planted.so").c_str(), user, user), 0);
  EXPECT_TRUE(testsupport::RunInChild(true, [&] {
    LoadedLibrary library = LoadCheckedLibrary(WindowsPathOf(folder / "planted.so"));
    return library.handle != nullptr;
  }));
  EXPECT_EQ(root_marks(), loaded);
}

}  // namespace
}  // namespace platform
