/*
 * Formats log lines on the calling thread and appends them to a file from one writer thread. Open
 * creates the folder and file, starts WriterLoop and queues the start banner; Log builds a
 * timestamped prefix, formats the message bounded to kMaxLogLineBytes, replaces control characters
 * in the message part and hands the line to Enqueue. Enqueue pushes onto queue_ under mutex_ and
 * wakes the writer, which swaps out the whole queue and writes it as one block. running_ gates all
 * queuing, open_close_mutex_ keeps Open and Close apart, and Close writes whatever the writer left
 * behind.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"
#include "platform/thread_start.h"

namespace base {
namespace {

const std::string kRule(65, '=');

std::uint32_t ProcessId() {
  static const auto pid = static_cast<std::uint32_t>(::getpid());
  return pid;
}

}  // namespace

std::string BoundLogLine(std::string line, std::size_t whole) {
  if (whole <= kMaxLogLineBytes) return line;
  const std::string mark = fmt::format("... ({} bytes)", whole);
  // Example: a 9000-byte line gets the 16-byte mark "... (9000 bytes)", so keep starts at 4080 and
  // steps back past continuation bytes (10xxxxxx) to the start of a UTF-8 sequence.
  std::size_t keep = kMaxLogLineBytes - mark.size();
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line += mark;
  return line;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::string_view LoggedFunctionName(const CallSite& site) {
  const std::string_view name = site.function ? site.function : "";
  // __builtin_FUNCTION yields "operator()" inside a lambda body; a null function shows as empty.
  return name == "operator()" ? std::string_view("operator ()") : name;
}

Logger& Logger::Instance() {
  // Never destroyed: detached threads log while the process exits. The exit still writes out what
  // is queued; lines logged after that are dropped.
  static Logger* const logger = [] {
    auto* made = new Logger;
    std::atexit([] { Instance().Close(); });
    return made;
  }();
  return *logger;
}

bool Logger::Open(std::string_view name) {
  std::lock_guard open_lock(open_close_mutex_);
  if (open_) return true;
  const std::wstring folder = platform::GetTempPath() + L"Corvane\\Kestrun";
  // A plain file bearing the folder's name would stop CreateDirectories, so it is removed first.
  if (platform::PathExists(folder) && !platform::IsDirectory(folder)) platform::RemoveAll(folder);
  platform::CreateDirectories(folder);
  path_ = platform::PathJoin(folder, platform::WidenUtf8(name) + L".log");
  // Never through a symbolic link planted in the temp folder.
  fd_ = platform::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  // A failed open records the error but still starts the writer; WriteEntries then drops every
  // batch because fd_ is negative.
  if (fd_ < 0) NoteWriteError();
  // Set before the thread starts, so WriterLoop does not find running_ false and return at once.
  running_ = true;
  try {
    writer_ = std::thread(platform::WithSignalStack([this] { WriterLoop(); }));
  } catch (const std::system_error&) {
    running_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  open_ = true;
  Enqueue(fmt::format("\n\n{}\n{}[{}.{}] log start", kRule, FormatLogTime(), CurrentThreadId(), ProcessId()));
  return true;
}

void Logger::Close() {
  std::lock_guard close_lock(open_close_mutex_);
  open_ = false;
  if (fd_ >= 0 && running_) {
    Enqueue(fmt::format("{}[{}.{}] log end\n{}", FormatLogTime(), CurrentThreadId(), ProcessId(), kRule));
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared under mutex_ so the writer's wait predicate cannot miss it between its check and its
    // sleep; from here on Log and Enqueue drop lines.
    running_ = false;
  }
  wakeup_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Lines queued after the writer's last batch, the end banner among them, are written here once
  // the thread has been joined, so only one thread touches fd_.
  std::deque<std::string> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(queue_);
  }
  if (fd_ >= 0) {
    WriteEntries(rest);
    ::close(fd_);
    fd_ = -1;
  }
}

void Logger::Log(const LogRecord& record, fmt::format_args args) {
  if (!running_) return;
  std::string line = fmt::format("{}[{}.{}][{}]: ", FormatLogTime(), record.thread_id, ProcessId(),
                                 LoggedFunctionName(record.location));
  const std::size_t prefix = line.size();
  std::size_t whole = 0;
  // Formatted only as far as a line may reach; the rest is counted, never held.
  try {
    // vformat_to_n appends at most kMaxLogLineBytes bytes of the message but reports its full
    // length, giving BoundLogLine both the prefix it needs and the count for its mark.
    whole = prefix + fmt::vformat_to_n(std::back_inserter(line), kMaxLogLineBytes,
                                       fmt::string_view(record.format.data(), record.format.size()), args)
                         .size;
  } catch (const fmt::format_error& e) {
    // A format string that fails against its arguments at run time becomes a note quoting it
    // rather than an exception.
    line.resize(prefix);
    fmt::format_to(std::back_inserter(line), "<bad log format \"{}\": {}>", record.format, e.what());
    whole = line.size();
  }
  // What the arguments carry may come from outside (a server, the user's hive, a name): one line.
  ReplaceControlCharacters(std::span(line).subspan(prefix));
  Enqueue(BoundLogLine(std::move(line), whole));
}

void Logger::Enqueue(std::string text) {
  if (!running_) return;
  if (const std::size_t whole = text.size(); whole > kMaxLogLineBytes) text = BoundLogLine(std::move(text), whole);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(text));
  }
  wakeup_.notify_one();
}

std::string Logger::FormatLogTime() const {
  const auto now = clock_();
  const auto since_epoch = now.time_since_epoch();
  // Flooring keeps millis within 0 to 999 even before the epoch; 1770109507.042 s gives millis 42,
  // printed ".042".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ", text, millis);
}

void Logger::WriterLoop() {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return !queue_.empty() || !running_; });
      if (!running_) return;  // what is still queued is written by Close
      // The batch is taken under the lock and written after it is released, so Enqueue never waits
      // on the disk.
      batch.swap(queue_);
    }
    WriteEntries(batch);
  }
}

void Logger::WriteEntries(std::deque<std::string>& entries) {
  if (fd_ < 0 || entries.empty()) return;
  // One write for the whole batch; each entry ends with a line feed.
  std::string block;
  for (auto& e : entries) {
    block += e;
    block += '\n';
  }
  if (!platform::WriteAll(fd_, block)) NoteWriteError();
}

void Logger::NoteWriteError() {
  int none = 0;
  // Only the first error is kept; an errno of 0 is stored as EIO so write_error never reads 0
  // after a failure.
  write_error_.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

}  // namespace base
