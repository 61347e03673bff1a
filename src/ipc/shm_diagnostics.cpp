#include "ipc/shm_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ipc {
namespace {

std::mutex g_sink_mutex;
DiagnosticSink g_sink;

void WriteToStandardStream(DiagStream stream, const std::string& text) {
  // One write per line, straight to the descriptor: no buffering that could hold a line back.
  const int fd = stream == DiagStream::kError ? STDERR_FILENO : STDOUT_FILENO;
  if (write(fd, text.data(), text.size()) < 0) {
    // Nowhere left to report it.
  }
}

}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(g_sink_mutex);
  std::swap(sink, g_sink);
  return sink;
}

void Diag(DiagStream stream, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  const std::string text(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
  DiagnosticSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(stream, text);
  } else {
    WriteToStandardStream(stream, text);
  }
}

}  // namespace ipc
