#include "platform/code_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool HasRootsRights() { return ::geteuid() == 0; }

bool NoOtherWriter(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Whose files and folders may hold this process's code: root's alone for a process with root's
// rights; otherwise also its own and the sandbox user's (the user's elevated and de-elevated
// processes share its folders).
bool TrustedOwner(uid_t owner) {
  if (owner == 0) return true;
  return !HasRootsRights() && (owner == ::geteuid() || owner == SandboxUser().uid);
}

bool TrustedFolder(const struct stat& st) {
  if (st.st_uid == 0) return OnlyAdministratorChanges(st);
  return S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) && NoOtherWriter(st);
}

// A new file in the folder that has no name, so no process can open it but through this
// descriptor; where the file system cannot make one, a file made and at once unlinked.
UniqueFd UnnamedFileIn(int folder) {
  UniqueFd file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file || (errno != EOPNOTSUPP && errno != EISDIR)) return file;
  static std::atomic<unsigned> counter{0};
  const std::string name = ".sealed." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  file.reset(::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file) ::unlinkat(folder, name.c_str(), 0);
  return file;
}

}  // namespace

bool OnlyAdministratorWrites(const struct stat& st) {
  return st.st_uid == 0 && NoOtherWriter(st) && st.st_nlink == 1;
}

bool SealedAsIs(const struct stat& st) { return !HasRootsRights() || OnlyAdministratorWrites(st); }

bool SealedAsIs(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && SealedAsIs(st);
}

bool OnlyAdministratorChanges(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (NoOtherWriter(st) || (st.st_mode & S_ISVTX) != 0);
}

namespace {

// Opens the folder `host` (on the drive whose folder is `drive`) from the drive's folder down, one
// folder at a time without following a link, each one a TrustedFolder; with `last_is_file` the last
// element is not walked: the folder that holds it is what is opened. A missing folder fails, or with
// kMake is made (0755) by mkdirat from the one above it, just checked, and then checked as any other
// (one another process made in the meantime is taken if root's, refused if another account's), or
// with kNearest ends the walk at the one above it. Invalid, with `why`, otherwise.
enum class Missing { kFail, kMake, kNearest };
UniqueFd OpenTrustedChain(const fs::path& drive, const fs::path& host, bool last_is_file, std::string& why,
                          Missing missing = Missing::kFail) {
  const fs::path below = host.lexically_relative(drive);
  const auto changeable = [&why] {
    why = "it or a folder on its way can be changed by another account";
    return UniqueFd();
  };
  // The drive's folder is the layer's own (the sandbox's, or the host's root for the whole-host drive).
  UniqueFd folder = OpenTrustedFolder(drive);
  struct stat st {};
  const bool inside = !below.empty() && *below.begin() != "..";
  if (!folder || ::fstat(folder.get(), &st) != 0 || !inside || (last_is_file && below == ".")) {
    why = last_is_file ? "not a readable file" : "not a folder";
    return {};
  }
  if (!TrustedFolder(st)) return changeable();
  // The levels this walk made, each with the folder above it.
  std::vector<std::pair<UniqueFd, std::string>> made;
  for (auto element = below.begin(); element != below.end(); ++element) {
    if (last_is_file && std::next(element) == below.end()) break;
    if (*element == "." || element->empty()) continue;
    UniqueFd next = OpenBeneath(folder.get(), *element, O_PATH | O_DIRECTORY);
    if (!next && errno == ENOENT && missing == Missing::kNearest) return folder;
    if (!next && (errno == ENOENT || errno == ENAMETOOLONG) && missing == Missing::kMake) {
      if (errno == ENOENT && ::mkdirat(folder.get(), element->c_str(), 0755) == 0) {
        made.emplace_back(UniqueFd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0)), element->string());
        next = OpenBeneath(folder.get(), *element, O_PATH | O_DIRECTORY);
        // Its mode as made, whatever the process's mask: others read and enter the product's folders.
        const std::string self = next ? "/proc/self/fd/" + std::to_string(next.get()) : std::string();
        if (next && ::chmod(self.c_str(), 0755) != 0) next.reset();
      } else if (errno == EEXIST) {
        // Another process made it since the open above: it is checked below as any other level.
        next = OpenBeneath(folder.get(), *element, O_PATH | O_DIRECTORY);
      } else {
        // A name the file system cannot hold, or no room: the levels made here are taken back, and
        // what writes below the folder fails with its own cause.
        for (auto level = made.rbegin(); level != made.rend(); ++level) {
          ::unlinkat(level->first.get(), level->second.c_str(), AT_REMOVEDIR);
        }
        return made.empty() ? std::move(folder) : std::move(made.front().first);
      }
    }
    if (!next || ::fstat(next.get(), &st) != 0) {
      why = last_is_file ? "not a readable file" : "not a folder";  // a link on the way, or no such folder
      return {};
    }
    if (!TrustedFolder(st)) return changeable();
    folder = std::move(next);
  }
  return folder;
}

// The drive's folder and the host path of a Windows path; both empty when the path is on no drive.
std::pair<fs::path, fs::path> DriveAndHost(std::wstring_view windows_path) {
  const std::wstring full = FullPath(windows_path);
  fs::path host = HostPath(full);
  if (host.empty()) return {};
  return {HostPath(full.substr(0, 3)), std::move(host)};
}

// The file `host` below the drive's folder `drive`, as OpenCodeFile takes it.
UniqueFd OpenTrustedFile(const fs::path& drive, const fs::path& host, std::string& why) {
  const UniqueFd folder = OpenTrustedChain(drive, host, true, why);
  if (!folder) return {};
  UniqueFd file = OpenRegularAt(folder.get(), host.filename().string(), O_RDONLY);
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    why = "not a readable file";
    return {};
  }
  if (!TrustedOwner(st.st_uid) || !NoOtherWriter(st)) {
    why = "it or a folder on its way can be changed by another account";
    return {};
  }
  return file;
}

fs::path AbsoluteHostPath(const fs::path& host) {
  std::error_code ec;
  return fs::absolute(host, ec).lexically_normal();
}

}  // namespace

UniqueFd OpenCodeFile(std::wstring_view windows_path, std::string& why) {
  const auto [drive, host] = DriveAndHost(windows_path);
  if (host.empty()) {
    why = "the path is on no drive";
    return {};
  }
  return OpenTrustedFile(drive, host, why);
}

UniqueFd OpenHostCodeFile(const fs::path& host, std::string& why) {
  return OpenTrustedFile("/", AbsoluteHostPath(host), why);
}

UniqueFd OpenHostAdministratorOnlyFolder(const fs::path& host, std::string& why) {
  return OpenTrustedChain("/", AbsoluteHostPath(host), false, why);
}

UniqueFd OpenAdministratorOnlyFolder(std::wstring_view windows_path, std::string& why) {
  const auto [drive, host] = DriveAndHost(windows_path);
  if (host.empty()) {
    why = "the path is on no drive";
    return {};
  }
  return OpenTrustedChain(drive, host, false, why);
}

UniqueFd OpenOrMakeAdministratorOnlyFolder(std::wstring_view windows_path, std::string& why) {
  const auto [drive, host] = DriveAndHost(windows_path);
  if (host.empty()) {
    why = "the path is on no drive";
    return {};
  }
  return OpenTrustedChain(drive, host, false, why, HasRootsRights() ? Missing::kMake : Missing::kNearest);
}

UniqueFd OpenSealedFile(std::wstring_view windows_path, std::wstring_view private_folder,
                        const std::function<bool()>& keep_going, std::string& why) {
  UniqueFd file(OpenFile(windows_path, O_RDONLY));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    why = "not a readable file";
    return {};
  }
  if (SealedAsIs(st)) return file;
  // Another account could rewrite the file through a descriptor of its own while it is checked and
  // used: what is checked and used is a copy nobody else can reach.
  const fs::path folder_host = CreatePrivateDirectory(private_folder) ? HostPathNoLinks(private_folder) : fs::path();
  UniqueFd folder(folder_host.empty() ? -1 : ::open(folder_host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder_st {};
  if (!folder || ::fstat(folder.get(), &folder_st) != 0 || folder_st.st_uid != 0 || (folder_st.st_mode & 077) != 0) {
    why = "no private folder for a copy";
    return {};
  }
  // O_TMPFILE needs a folder opened for more than its path.
  folder.reset(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd copy = folder ? UnnamedFileIn(folder.get()) : UniqueFd();
  if (!copy) {
    why = "no private copy can be made";
    return {};
  }
  char buffer[65536];
  for (;;) {
    if (!keep_going()) {
      why = "stopped";
      return {};
    }
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return copy;
    if (n < 0 || !WriteAll(copy.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      why = "the private copy failed";
      return {};
    }
  }
}

}  // namespace platform
