/*
 * Tests that an elevated write refuses a symlink the user planted: one child plants a link to a
 * fresh owner-only secret, a second child runs the write, and the returned text lists each
 * mishandling found. LStat reports a missing path as mode 0.
 */
#include "link_attack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sandbox_env.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

struct stat LStat(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

}  // namespace

AdministratorSecret::AdministratorSecret() {
  const fs::path folder = MakeTempDir("administrator-only");
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  path_ = folder / "secret";
  std::ofstream(path_) << "precious";
  // Folder 0700 and file 0600, the exact mode Untouched later demands.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

bool AdministratorSecret::Untouched() const {
  std::ostringstream text;
  text << std::ifstream(path_, std::ios::binary).rdbuf();
  const struct stat st = LStat(path_);
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so any of them being set also
  // fails the check.
  return text.str() == "precious" && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
}

std::string PlantLinkThenWrite(const fs::path& file, const std::string& suffix, const std::function<bool()>& write) {
  const AdministratorSecret secret;
  const fs::path link = file.string() + suffix;
  std::error_code ec;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + side, ec);
  fs::remove(link, ec);
  if (!RunInChild(true, [&] { return symlink(secret.path().c_str(), link.c_str()) == 0; })) return "the user could not plant";
  // A fresh process, so that no store or hive is open in it yet.
  const bool wrote = RunInChild(false, write);
  std::ostringstream what;
  if (!secret.Untouched()) what << "the link's target was changed; ";
  if (wrote && S_ISLNK(LStat(file).st_mode)) what << "written, yet the file is still a link; ";
  const struct stat left = LStat(link);
  // When the write failed, a plain entry at the link's path means it was replaced anyway; a
  // missing entry (mode 0) passes.
  if (!wrote && left.st_mode != 0 && !S_ISLNK(left.st_mode)) what << "failed, yet the link was replaced; ";
  fs::remove(link, ec);
  return what.str();
}

}  // namespace testsupport
