#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/settings.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

// The age limit of the query in milliseconds; none when it has no time condition.
std::optional<std::uint64_t> MaxAgeMs(std::wstring_view query) {
  static const std::wregex condition(LR"(timediff\(@SystemTime\)\s*<=\s*(\d{1,15}))");
  std::wcmatch match;
  if (!std::regex_search(query.data(), query.data() + query.size(), match, condition)) return std::nullopt;
  return std::stoull(match[1].str());
}

}  // namespace

std::uint32_t EvtExportLog(std::wstring_view channel, std::wstring_view query, std::wstring_view target_path,
                           std::uint32_t flags) {
  const bool system = channel == L"System";
  if (flags != kEvtExportLogChannelPath || (!system && channel != L"Application")) return kErrorInvalidParameter;
  const std::filesystem::path program = PlatformSettings().journalctl;
  std::error_code ec;
  if (!program.is_absolute() || !std::filesystem::is_regular_file(program, ec)) return kErrorFileNotFound;

  StartOptions options;
  options.application = WindowsPathOf(program);
  options.argv = {options.application, system ? L"--system" : L"--user", L"--no-pager", L"--quiet", L"--output=export"};
  if (const auto max_age = MaxAgeMs(query)) {
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(*max_age / 1000);
    options.argv.push_back(L"--since=@" + std::to_wstring(since));
  }
  // The user's journal is read with the user's own token.
  options.de_elevated = !system;
  options.capture_output = true;
  options.null_input = true;

  const int out = OpenFile(target_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return errno == ELOOP ? kErrorAccessDenied : kErrorPathNotFound;
  auto started = StartProcess(options);
  if (!started.process) {
    ::close(out);
    RemoveFile(target_path);
    return started.error;
  }
  bool written = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(started.process->OutputFd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after a failed write, so the program is never blocked on a full pipe.
    written = written && WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(out);
  started.process->Wait(kWaitInfinite);
  if (!written || started.process->ExitCode() != 0) {
    RemoveFile(target_path);
    return written ? kErrorGenFailure : kErrorWriteFault;
  }
  return kErrorSuccess;
}

}  // namespace platform
