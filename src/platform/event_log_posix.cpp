#include "platform/event_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The most one export writes: a journal of 72 hours is far less.
constexpr std::uint64_t kMaxExportBytes = std::uint64_t{1} << 30;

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
  // The export ends within its time and bytes, whatever the program does: the user's journal is
  // exported by a process of the user's account, which the user may hold or keep writing.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(PlatformSettings().journal_export_ms);
  const auto left_ms = [&] {
    return std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
  };
  bool written = true;
  bool within = true;
  std::uint64_t total = 0;
  char buffer[65536];
  for (;;) {
    pollfd output{started.process->OutputFd(), POLLIN, 0};
    const int polled = ::poll(&output, 1, static_cast<int>(std::min<long long>(left_ms(), 1000)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) {
      if (left_ms() > 0) continue;
      within = false;
      break;
    }
    const ssize_t n = ::read(output.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if ((total += static_cast<std::uint64_t>(n)) > kMaxExportBytes) {
      within = false;
      break;
    }
    // Reading goes on after a failed write, so the program is never blocked on a full pipe.
    written = written && WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(out);
  // Its output ended: the program ends, or is held by the user, within what is left of the bound.
  within = within && started.process->Wait(static_cast<unsigned>(left_ms()));
  if (!within) started.process->Terminate(kErrorGenFailure);
  if (!within || !written || started.process->ExitCode() != 0) {
    RemoveFile(target_path);
    return written ? kErrorGenFailure : kErrorWriteFault;
  }
  return kErrorSuccess;
}

}  // namespace platform
