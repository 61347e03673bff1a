// Runs a helper program (7z, ...) for a test or benchmark: argv, no shell, output discarded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The program's exit code, or -1 when it could not be started or did not exit normally.
int RunQuiet(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

}  // namespace testsupport
