// An elevated extraction into a folder another account owns, with that account acting as it goes:
// the sandbox user is a second host account (65534) whose own process (a child body) plants a FIFO
// where a file goes and swaps a folder for a link to a folder only root may enter the moment the
// extractor starts setting folder modes. Nothing of root's changes, and the extraction never hangs.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/bit7z.h"
#include "link_attack.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox_user.h"
#include "run_quiet.h"
#include "sandbox_env.h"

namespace {

namespace fs = std::filesystem;
using bit7z::BitError;

// The user's side: args are the extraction folder and the folder the link names. Plants a FIFO at
// "Setup.exe", says "armed" once it watches "resources", and at the first mode change below it
// moves "resources" aside and puts a link there; says "swapped", then waits for its input to end.
// Should the extractor wait on the FIFO, the user lets it go after two seconds.
const testsupport::ChildBody kUserSwapsAFolderForALink("UserSwapsAFolderForALink", [](const std::vector<std::string>& args) {
  const fs::path out = args.at(0), resources = out / "resources";
  if (mkfifo((out / "Setup.exe").c_str(), 0666) != 0) return false;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, resources.c_str(), IN_ATTRIB) < 0) return false;
  std::printf("armed\n");
  std::fflush(stdout);
  alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
  pollfd fds[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  int reader = -1;
  for (int ready; (ready = poll(fds, 2, reader < 0 ? 2000 : -1)) >= 0 && !fds[1].revents;) {
    if (ready == 0) {
      // An extractor that opened the FIFO is let go after a while, to go on to the folder modes.
      reader = open((out / "Setup.exe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      continue;
    }
    if (read(watch, buffer, sizeof buffer) <= 0) return false;
    if (rename(resources.c_str(), (out / "aside").c_str()) != 0 || symlink(args.at(1).c_str(), resources.c_str()) != 0) {
      return false;
    }
    std::printf("swapped\n");
    std::fflush(stdout);
    break;
  }
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return true;
});

mode_t Mode(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ExtractByDescriptorTest, TheUsersSwapsNeverReachRootsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  const platform::SandboxUserAccount user = platform::SandboxUser();
  // Many folders below "resources": the swap lands while their modes are being set.
  const fs::path tree = testsupport::MakeTempDir("tree");
  std::ofstream(tree / "Setup.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(tree / "Setup.exe", fs::perms(0755));
  for (int i = 0; i < 1000; ++i) fs::create_directories(tree / "resources" / ("d" + std::to_string(i)));
  const fs::path archive = testsupport::MakeTempDir("archive") / "store.7z";
  ASSERT_EQ(testsupport::RunQuiet({"7z", "a", "-bd", "-y", archive.string(), "."}, tree), 0);

  const testsupport::AdministratorSecret secret;
  const fs::path secret_folder = secret.path().parent_path();
  const mode_t secret_folder_mode = Mode(secret_folder);
  // The user's own folder, as one it picked to install into.
  const fs::path out = testsupport::MakeTempDir("users-folder");
  fs::create_directories(out / "resources");
  for (const fs::path& folder : {out, out / "resources"}) ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
  std::optional<platform::Process> swap =
      testsupport::StartChildBody(true, kUserSwapsAFolderForALink, {out.string(), secret_folder.string()});
  ASSERT_TRUE(swap);
  ASSERT_EQ(testsupport::ReadLine(*swap), "armed");

  std::optional<BitError> error;
  std::string message;
  try {
    const bit7z::Bit7zLibrary library(platform::WindowsPathOf("/usr/lib/p7zip/7z.so"));
    bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip)
        .extract(platform::WindowsPathOf(archive), platform::WindowsPathOf(out));
  } catch (const bit7z::BitException& e) {
    error = e.error();
    message = e.what();
  }
  swap->CloseInput();
  std::string said;
  testsupport::ReadToEnd(*swap, std::chrono::steady_clock::now() + std::chrono::seconds(30), said);

  // The FIFO did not hold the write: a file of root's took its place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "Setup.exe")));
  struct stat setup {};
  ASSERT_EQ(lstat((out / "Setup.exe").c_str(), &setup), 0);
  EXPECT_EQ(setup.st_uid, 0u);
  // Either the swap came after the last mode was set, or the extraction stopped at the link (or at
  // the moment the folder was gone, before the link took its place).
  EXPECT_TRUE(!error || *error == BitError::kUnsafeItem || *error == BitError::kCannotWriteItem) << message;
  if (error) {
    EXPECT_NE(said.find("swapped"), std::string::npos) << said;
  }
  EXPECT_TRUE(secret.Untouched());
  EXPECT_EQ(Mode(secret_folder), secret_folder_mode);
  std::cout << (error ? "refused: " + message : std::string("extracted before the swap")) << "\n";
}

}  // namespace
