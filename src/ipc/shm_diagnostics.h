// Diagnostic lines of the shared-memory transport. They are printf-formatted texts that the
// transport writes to standard error, a few to standard output; a test can put its own sink in
// their place to see them.
#pragma once

#include <functional>
#include <string>

namespace ipc {

enum class DiagStream { kError, kOutput };

using DiagnosticSink = std::function<void(DiagStream, const std::string&)>;

// Replaces the sink (an empty one restores the standard streams); returns the one it replaced.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

void Diag(DiagStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ipc
