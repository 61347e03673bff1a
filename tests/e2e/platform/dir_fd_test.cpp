// Resolution beneath a trusted folder, with openat2 and with the walk that stands in for it: no link
// on the way or at the end is followed, nothing leaves the folder, and walks and removals by
// descriptor never reach what a link points at, also while another process swaps a folder for a
// link as fast as it can.
#include "platform/dir_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "link_attack.h"
#include "sandbox_env.h"
#include "tests/support/platform/injected_faults.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

std::string ReadFd(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

class DirFdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::ResolveByWalkOnly(GetParam());
    top_ = testsupport::MakeTempDir("beneath");
    fs::create_directories(top_ / "a/b");
    std::ofstream(top_ / "a/b/file") << "inside";
    ASSERT_EQ(symlink(secret_.path().parent_path().c_str(), (top_ / "a/linked").c_str()), 0);
    ASSERT_EQ(symlink(secret_.path().c_str(), (top_ / "a/b/linked-file").c_str()), 0);
    anchor_ = OpenTrustedFolder(top_);
    ASSERT_TRUE(anchor_);
  }
  void TearDown() override { testing::ResolveByWalkOnly(false); }

  testsupport::AdministratorSecret secret_;
  fs::path top_;
  UniqueFd anchor_;
};

TEST_P(DirFdTest, FollowsNoLinkAndNeverLeavesTheFolder) {
  const UniqueFd file = OpenBeneath(anchor_.get(), "a/b/file", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadFd(file.get()), "inside");
  EXPECT_TRUE(OpenBeneath(anchor_.get(), "", O_PATH | O_DIRECTORY));

  struct Case {
    const char* path;
    int flags;
    int error;
  };
  for (const Case& c : {Case{"a/linked/secret", O_RDONLY, ELOOP}, Case{"a/b/linked-file", O_RDONLY, ELOOP},
                        Case{"a/linked/new", O_WRONLY | O_CREAT | O_EXCL, ELOOP},
                        Case{"a/b/linked-file", O_WRONLY | O_TRUNC, ELOOP}, Case{"../x", O_RDONLY, EXDEV},
                        Case{"a/../../x", O_RDONLY, EXDEV}, Case{"/etc/passwd", O_RDONLY, EXDEV},
                        Case{"a/b/file/x", O_RDONLY, ENOTDIR}, Case{"a/missing/x", O_RDONLY, ENOENT}}) {
    errno = 0;
    EXPECT_FALSE(OpenBeneath(anchor_.get(), c.path, c.flags, 0600)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  // O_PATH | O_NOFOLLOW names the link itself, which the caller can tell by its type.
  const UniqueFd link = OpenBeneath(anchor_.get(), "a/b/linked-file", O_PATH | O_NOFOLLOW);
  struct stat st {};
  ASSERT_TRUE(link);
  ASSERT_EQ(fstat(link.get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(OpenParentBeneath(anchor_.get(), "a/linked/secret"));
  EXPECT_TRUE(secret_.Untouched());
  EXPECT_FALSE(fs::exists(secret_.path().parent_path() / "new"));
}

TEST_P(DirFdTest, WorksOnTheEntryItFound) {
  auto entry = OpenParentBeneath(anchor_.get(), "a/b/file");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "file");
  // The folder moves away and a link takes its place: the work stays in the folder that was found.
  fs::rename(top_ / "a/b", top_ / "a/moved");
  ASSERT_EQ(symlink(secret_.path().parent_path().c_str(), (top_ / "a/b").c_str()), 0);
  EXPECT_TRUE(StatAt(entry->folder.get(), entry->name));
  EXPECT_EQ(unlinkat(entry->folder.get(), entry->name.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(top_ / "a/moved/file"));
  EXPECT_FALSE(OpenRegularAt(entry->folder.get(), "linked-file", O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(secret_.Untouched());
}

TEST_P(DirFdTest, WalksAndRemovesWithoutEnteringLinks) {
  std::set<std::string> visited;
  ASSERT_TRUE(WalkFolder(anchor_.get(), [&](const fs::path& relative, bool is_folder) {
    visited.insert(relative.string() + (is_folder ? "/" : ""));
  }));
  EXPECT_EQ(visited, (std::set<std::string>{"a/", "a/b/", "a/b/file", "a/b/linked-file", "a/linked"}));
  EXPECT_TRUE(RemoveTreeAt(anchor_.get(), "a"));
  EXPECT_FALSE(fs::exists(top_ / "a"));
  EXPECT_TRUE(secret_.Untouched());
}

// Another process swaps a folder for a link to the administrator's folder and back as fast as it
// can; every open beneath finds the real file or nothing, never the secret.
TEST_P(DirFdTest, ASwapRacingTheResolutionNeverLeadsOutside) {
  fs::create_directories(top_ / "real");
  std::ofstream(top_ / "real/secret") << "inside";
  const fs::path link = top_ / "swap-link";
  ASSERT_EQ(symlink(secret_.path().parent_path().c_str(), link.c_str()), 0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    // Each exchange turns "real" into the link and back.
    for (;;) renameat2(AT_FDCWD, (top_ / "real").c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  ASSERT_GT(swapper, 0);
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    const UniqueFd fd = OpenBeneath(anchor_.get(), "real/secret", O_RDONLY);
    if (!fd) continue;
    ++found;
    ASSERT_EQ(ReadFd(fd.get()), "inside");
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_GT(found, 0);
  EXPECT_TRUE(secret_.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Resolution, DirFdTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace platform
