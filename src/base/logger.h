// The installer's text log: "kestrun_install.log" under Corvane\Kestrun in the user's temp folder,
// always appended to. A statement formats its line on the calling thread and queues it; one writer
// thread appends the queued lines, so logging never waits for the disk.
//
//   base::Log("download {} failed: {}", name, code);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

namespace base {

// Where a log statement stands. Built from the compiler's builtins (which both g++ and clang
// offer, unlike std::source_location on every library we build with); the function is the bare
// name without class, namespace or parameters.
struct CallSite {
  const char* file;
  int line;
  const char* function;
};

// The call site of one log statement.
struct LogRecord {
  std::string_view format;
  std::uint32_t thread_id;
  CallSite location;
};

// The longest line (one entry) the log holds, its mark included: a longer one is cut to end with
// "... (N bytes)", N the length it had, so no input can swell the log or the memory behind it.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// `line` cut to kMaxLogLineBytes with the mark when `whole` (the uncut length; `line` holds at least
// its first kMaxLogLineBytes bytes) is longer; never inside a UTF-8 sequence.
std::string BoundLogLine(std::string line, std::size_t whole);

// The id of the calling thread as the system numbers threads.
std::uint32_t CurrentThreadId();
// The function name a line shows: the bare name, "operator ()" for a lambda's body.
std::string_view LoggedFunctionName(const CallSite& site);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger() = default;
  explicit Logger(Clock clock) : clock_(std::move(clock)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() { Close(); }

  static Logger& Instance();

  // Opens "<temp>\Corvane\Kestrun\<name>.log" for appending and starts the writer; a call while the
  // log is open has no effect, one after Close opens it again. False when the writer thread cannot
  // start (the log then stays closed).
  bool Open(std::string_view name);
  // Queues the end banner, stops the writer, writes what is left and closes the file. Idempotent.
  void Close();

  void Log(const LogRecord& record, fmt::format_args args);
  // Queues a finished text as one entry (the banners), bounded as every line.
  void Enqueue(std::string text);
  // "[mm-dd HH:MM:SS.mmm] " in local time.
  std::string FormatLogTime() const;
  // The Windows path of the log file (empty before Open).
  const std::wstring& path() const { return path_; }
  // The system's error number of the first opening or write of the log that failed; 0 while none did.
  int write_error() const { return write_error_.load(); }

 private:
  void WriterLoop();
  void WriteEntries(std::deque<std::string>& entries);
  void NoteWriteError();

  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::wstring path_;
  int fd_ = -1;
  std::atomic<int> write_error_{0};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::thread writer_;
  std::mutex open_close_mutex_;
  bool open_ = false;  // guarded by open_close_mutex_
  std::deque<std::string> queue_;
};

// A format string checked against its arguments at build time, carrying the call site.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION())
      : format(text), location{file, line, function} {}
  fmt::format_string<Args...> format;
  CallSite location;
};

template <class... Args>
void LogTo(Logger& logger, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  const fmt::string_view text = format.format;
  logger.Log(LogRecord{std::string_view(text.data(), text.size()), CurrentThreadId(), format.location},
             fmt::make_format_args(args...));
}

// Logs one line through the process-wide Logger.
template <class... Args>
void Log(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  LogTo<Args...>(Logger::Instance(), format, std::forward<Args>(args)...);
}

}  // namespace base
