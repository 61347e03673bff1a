// Test support: the link attack a user can make on a file the elevated process writes in a folder
// the user can change.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// A file only this process's account may see, in a folder only it may enter: what a link planted by
// the user points at.
class AdministratorSecret {
 public:
  AdministratorSecret();
  const std::filesystem::path& path() const { return path_; }
  // Its content, owner and mode are as made.
  bool Untouched() const;

 private:
  std::filesystem::path path_;
};

// The user's de-elevated process plants, at `file` followed by `suffix`, a link to a file that only
// this process's account may see; a fresh elevated process then runs `write` (false when it failed).
// Empty when the link's target is untouched and the write either failed leaving the link or put a
// plain file in its place; otherwise what went wrong. The file and its SQLite sidecars are removed
// first.
std::string PlantLinkThenWrite(const std::filesystem::path& file, const std::string& suffix,
                               const std::function<bool()>& write);

}  // namespace testsupport
