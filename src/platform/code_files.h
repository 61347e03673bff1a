// Files whose bytes become code in this process or in a program it starts: libraries it loads,
// programs it runs, archives whose setup programs it runs. Trust runs one way: a process with root's
// rights never lets a file another account can change become code. Each such file is checked and then used through one descriptor,
// never again by its name, so nothing swapped in at the name after the check is used.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dir_fd.h"

namespace platform {

// Whether only root can have written the file: root owns it, nobody else may write it, and it has no
// other name (a second name could be any file of the machine).
bool OnlyAdministratorWrites(const struct stat& st);

// Whether no other account can change the bytes of this process's open file as it stands: this
// process has no root's rights (what its own account can change is its own to guard), or only root
// writes the file (OnlyAdministratorWrites).
bool SealedAsIs(const struct stat& st);
// SealedAsIs for the open file `fd`; false when it cannot be examined.
bool SealedAsIs(int fd);

// Whether only root can change what the folder holds: root owns it and nobody else may write it, or
// it has the sticky bit (as /tmp), so nobody else may rename or remove what root keeps in it.
bool OnlyAdministratorChanges(const struct stat& st);

// Opens a library or a program to load or run it: a regular file, reached from its drive's root one
// folder at a time without following a link. For a process with root's rights the file and every
// folder on the way belong to root and no other account may write them (a folder of root's with the
// sticky bit, as /tmp, also serves: nobody else may rename or remove what root keeps in it); for
// another process their owner is root, this account or the sandbox user. Invalid, with `why`, when
// the file is none or another account could change it.
UniqueFd OpenCodeFile(std::wstring_view windows_path, std::string& why);

// OpenCodeFile and OpenAdministratorOnlyFolder for a path of the host's own, walked from `/` (a
// relative path from the working folder): files the host's programs and settings name.
UniqueFd OpenHostCodeFile(const std::filesystem::path& host, std::string& why);
UniqueFd OpenHostAdministratorOnlyFolder(const std::filesystem::path& host, std::string& why);

// Opens a folder to write, extract or start programs in: reached from its drive's root one folder at
// a time without following a link, every folder on the way (the folder itself included) trusted as
// OpenCodeFile trusts them: root's alone (or root's and sticky) for a process with root's rights;
// root's, this account's or the sandbox user's for another process. O_PATH. Invalid, with `why`,
// when the folder is none or another account could change it.
UniqueFd OpenAdministratorOnlyFolder(std::wstring_view windows_path, std::string& why);
// The same for a folder that may not be made yet. A process with root's rights makes the missing
// folders here (root's, 0755), each by mkdirat from the folder above it that was just checked and is
// held, and uses one only when it passes the check itself: a folder another account made in between
// (in a sticky folder such as /tmp) fails it, as a refused folder does. Another process makes none:
// for it the nearest folder that exists is checked and opened.
UniqueFd OpenOrMakeAdministratorOnlyFolder(std::wstring_view windows_path, std::string& why);

// A descriptor of the file's bytes that no other account can change while this process checks and
// then uses them: the file's own when it is SealedAsIs; else an unnamed copy made in
// `private_folder` (made private to root first: CreatePrivateDirectory), while `keep_going` answers true. Read it from offset 0 (pread): its position is not set.
// Invalid, with `why`, when the file cannot be read or copied, or is no regular file.
UniqueFd OpenSealedFile(std::wstring_view windows_path, std::wstring_view private_folder,
                        const std::function<bool()>& keep_going, std::string& why);

}  // namespace platform
