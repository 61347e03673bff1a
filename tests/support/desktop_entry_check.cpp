/*
 * Runs desktop-file-validate on a copy of a shortcut file and returns what it prints, plus the
 * exit code when that is nonzero.
 */
#include "desktop_entry_check.h"

#include <unistd.h>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace testsupport {

std::string ValidateDesktopEntry(const std::filesystem::path& file) {
  // The copy in a fresh folder gives the validator one fixed name, whatever the source is called.
  const std::filesystem::path copy = MakeTempDir("validate") / "entry.desktop";
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf("/usr/bin/desktop-file-validate") + L"\" \"" +
                         platform::WidenUtf8(copy.string()) + L"\"";
  options.capture_output = true;
  auto started = platform::StartProcess(options);
  if (!started.process) return "desktop-file-validate did not start";
  std::string out;
  char buffer[4096];
  // Reads to end of output, keeping the whole report however many reads it takes.
  for (ssize_t n; (n = ::read(started.process->OutputFd(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  started.process->Wait(10000);
  // A nonzero exit makes the result non-empty even when nothing was printed.
  if (started.process->ExitCode() != 0) out += "exit " + std::to_string(started.process->ExitCode());
  return out;
}

}  // namespace testsupport
