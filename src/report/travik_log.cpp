/*
 * Writes the SDK's text log. Each Write call cleans and bounds its message, stamps it with the
 * local time and thread, and pushes a record to the process-wide Logger, whose writer thread
 * starts on the first push. The writer drains the shared queue in batches under the mutex and
 * appends the formatted lines outside it. Between batches it moves a file past kRotateSize to
 * ".bak" and reopens it empty. Destruction sets stopped_, wakes the writer and joins it, and the
 * writer then writes what remains and an End line.
 */
#include "report/travik_log.h"

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/thread_start.h"
#include "report/travik_settings.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace Travik {
namespace {

// Only DisableLogging writes it, so once cleared it stays cleared; a relaxed read is enough
// because it only decides whether a line is formatted.
std::atomic<bool> g_logging_allowed{true};
// Set once the process-wide logger is destroyed at exit; later lines are dropped.
std::atomic<bool> g_logger_gone{false};

// kWarn and kError get their own names; kInfo and any other value print as Info.
const char* LevelName(int32_t level) {
  switch (level) {
    case kWarn: return "Warn";
    case kError: return "Error";
    default: return "Info";
  }
}

// Keeps what follows the last slash or backslash, so "a\\b\\file.cpp" gives "file.cpp"; a null
// file gives an empty name.
std::string_view BaseName(const char* file) {
  std::string_view name = file ? file : "";
  const size_t cut = name.find_last_of("\\/");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Loops because write may take only part of the text. An interrupted call is retried; any other
// failure or a zero-byte write abandons the rest. A negative fd, from a failed open, writes
// nothing.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line
    done += static_cast<size_t>(n);
  }
}

int OpenForAppend(const std::wstring& path) {
  return platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

// Yields "time [tid=N][Level][file:function@:line] message" and a newline, e.g.
// "[tid=1][Info][file.cpp:Func@:7] text".
std::string FormatLine(const Logger::Record& r) {
  return fmt::format("{} [tid={}][{}][{}:{}@:{}] {}\n", r.time, r.thread_id, LevelName(r.level), BaseName(r.site.file),
                     base::LoggedFunctionName(r.site), r.site.line, r.message);
}

}  // namespace

void DisableLogging() { g_logging_allowed = false; }
// Off after DisableLogging, or once the static logger's holder has begun its destruction at exit,
// so a late line never reaches a logger being torn down.
bool LoggingAllowed() { return g_logging_allowed.load(std::memory_order_relaxed) && !g_logger_gone.load(); }

// Milliseconds are tv_usec / 1000, so 123456 microseconds prints 123; the year and month fields
// are shifted from tm's years since 1900 and zero-based months.
std::string LogTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
}

std::wstring DefaultLogPath() {
  const std::string folder = report::GetTravikSettings().log_dir;
  // An empty log_dir setting falls back to the executable's folder; a set one is read as UTF-8 and
  // widened.
  const std::wstring dir = folder.empty() ? platform::PathParent(platform::OwnExecutablePath()) : platform::WidenUtf8(folder);
  return platform::PathJoin(dir, L"travik_report.log");
}

// Owned's destructor body runs before its logger member is destroyed, so g_logger_gone turns
// LoggingAllowed false before the logger stops and joins its writer.
Logger& Logger::Instance() {
  static struct Owned {
    Logger logger{DefaultLogPath()};
    ~Owned() { g_logger_gone = true; }
  } owned;
  return owned.logger;
}

Logger::Logger(std::wstring path) : path_(std::move(path)) {}

Logger::~Logger() {
  {
    // stopped_ is set under the mutex so the writer's wait sees it, and so Enqueue drops any
    // record pushed during shutdown.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  // The writer finishes what it holds and its end line before the members go.
  if (writer_.joinable()) writer_.join();
}

void Logger::Start() {
  // The writer exists before the Start record is queued, so that record is the first one it
  // writes.
  writer_ = std::thread(platform::WithSignalStack([this] { WriterLoop(); }));
  Enqueue(Record{kInfo, base::CallSite{__FILE__, __LINE__, "Travik::Logger::Start"}, base::CurrentThreadId(), "Start...",
              LogTime()});
}

void Logger::Push(Record record) {
  // The first Push from any thread starts the writer; concurrent callers wait in call_once, so no
  // record is queued ahead of the Start line.
  std::call_once(started_, [this] { Start(); });
  Enqueue(std::move(record));
}

void Logger::Enqueue(Record record) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
}

void Logger::WriterLoop() {
  // The file is opened by the writer itself, so a logger that never receives a line never creates
  // one.
  int fd = OpenForAppend(path_);
  for (;;) {
    std::deque<Record> batch;
    bool stopped;
    {
      // Waits for a record or for stop; the one-second timeout only makes it check both again.
      std::unique_lock lock(mutex_);
      while (!stopped_ && queue_.empty()) wake_.wait_for(lock, std::chrono::seconds(1));
      // Swapping takes the whole queue at once, so formatting and file writes happen without the
      // mutex and Push is never blocked by I/O.
      batch.swap(queue_);
      stopped = stopped_;
    }
    for (const auto& record : batch) WriteAll(fd, FormatLine(record));
    // A batch taken after stop is still written first, so lines queued before destruction reach
    // the file.
    if (stopped) break;
    // The size is checked only between batches, so the file can pass 8 MiB by up to one batch;
    // O_TRUNC makes the reopened file start empty.
    if (fd >= 0 && ::lseek(fd, 0, SEEK_END) > static_cast<off_t>(kRotateSize)) {
      ::close(fd);
      Rotate();
      fd = platform::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600);
    }
  }
  WriteAll(fd, LogTime() + " End...\n");
  if (fd >= 0) ::close(fd);
  // A final oversize check after the End line, so the next logger starts on a fresh file.
  if (platform::FileSize(path_).value_or(0) > kRotateSize) Rotate();
}

void Logger::Rotate() {
  const std::wstring backup = path_ + L".bak";
  // Nothing happens when the log is absent; the old backup is removed first so the rename replaces
  // it and only one ".bak" is kept.
  if (!platform::PathExists(path_)) return;
  platform::RemoveFile(backup);
  platform::RenamePath(path_, backup);
}

void Write(int32_t level, const base::CallSite& site, std::string message) {
  // One line, bounded, whatever outside text the message quotes.
  base::ReplaceControlCharacters(message);
  if (const size_t whole = message.size(); whole > base::kMaxLogLineBytes) message = base::BoundLogLine(std::move(message), whole);
  // The time is taken here on the caller's thread, so a line shows when it was logged, not when
  // the writer appended it.
  Logger::Instance().Push(Logger::Record{level, site, base::CurrentThreadId(), std::move(message), LogTime()});
}

}  // namespace Travik
