// The SDK's own text log, "travik_report.log" beside the executable (or in the folder the "travik"
// settings name): one writer thread appends the queued records, rotating the file to ".bak" past
// 8 MiB. Logging is allowed until InitSDK turns it off for a configuration without debug.
//
//   Travik::Log(Travik::kError, "db query error:{}", e.what());
#pragma once

#include "base/logger.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Travik {

enum LogLevel : int32_t { kInfo = 1, kWarn = 2, kError = 3 };

// The log switch; once off it stays off.
void DisableLogging();
bool LoggingAllowed();

class Logger {
 public:
  struct Record {
    int32_t level;
    base::CallSite site;
    uint32_t thread_id;
    std::string message;  // UTF-8
    std::string time;     // "%04d-%02d-%02d %02d:%02d:%02d:%03d", taken when logged
  };

  // The process-wide logger; its writer starts with the first line. Stopped and joined at exit.
  static Logger& Instance();

  explicit Logger(std::wstring path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Push(Record record);
  const std::wstring& path() const { return path_; }

  static constexpr uint64_t kRotateSize = 8u << 20;

 private:
  void Start();
  void Enqueue(Record record);
  void WriterLoop();
  void Rotate();

  const std::wstring path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Record> queue_;
  bool stopped_ = false;
  std::once_flag started_;
  std::thread writer_;
};

// The local time as a log line shows it.
std::string LogTime();
// The default path: the log folder setting, else the executable's folder, and "travik_report.log".
std::wstring DefaultLogPath();

void Write(int32_t level, const base::CallSite& site, std::string message);

template <class... Args>
void Log(int32_t level, base::LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!LoggingAllowed()) return;
  Write(level, format.location, fmt::vformat(format.format, fmt::make_format_args(args...)));
}

}  // namespace Travik
