// Checks a shortcut file with desktop-file-validate, as a desktop would read it.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// desktop-file-validate's complaints about a copy of the file named "entry.desktop"; empty when
// the file is a clean desktop entry.
std::string ValidateDesktopEntry(const std::filesystem::path& file);

}  // namespace testsupport
