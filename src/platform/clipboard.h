// The clipboard of the sandboxed machine, shared by its processes: the data by format lies in
// "clipboard.json" in the sandbox root. As on Windows one process at a time has it open, and data
// is set and emptied only while it is open. Calls answer 0 or a Win32 code. A test makes calls fail
// with a list "failing" in that file ("open", "set_data"), which emptying the clipboard keeps.
#pragma once

#include <optional>
#include <string>

#include "platform/win32_error.h"

namespace platform {

inline constexpr unsigned kClipboardText = 1;          // CF_TEXT
inline constexpr unsigned kClipboardUnicodeText = 13;  // CF_UNICODETEXT

// 0, or kErrorAccessDenied while another process has it open.
unsigned OpenClipboard();
unsigned CloseClipboard();
unsigned EmptyClipboard();
// Hands the block to the clipboard (it owns it from then on).
unsigned SetClipboardData(unsigned format, std::string block);
std::optional<std::string> GetClipboardData(unsigned format);

}  // namespace platform
