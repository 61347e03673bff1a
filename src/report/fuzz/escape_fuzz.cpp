// The value escaper: never writes past its capacity, always terminates, leaves no reserved
// character behind, and with the documented room never cuts a value before its first NUL.
#include "fuzz_check.h"
#include "report/upload_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace report;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto* source = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const size_t full = 3 * length + 1;
  const size_t capacity = data[0] == 0xFF ? full : std::min<size_t>(data[0], full);
  std::vector<char> out(capacity + 1, '\x7F');  // one guard byte past the capacity
  const size_t written = EscapeReportValue(source, length, out.data(), capacity);
  if (capacity == 0) {
    fuzz::Check(written == 0 && out[0] == '\x7F');
    return 0;
  }
  fuzz::Check(written < capacity);
  fuzz::Check(out[written] == '\0');
  fuzz::Check(out[capacity] == '\x7F');
  for (size_t i = 0; i < written; ++i) fuzz::Check(!std::strchr("&+=|\r\n", out[i]) || out[i] == '\0');
  fuzz::Check(std::memchr(out.data(), '\0', written) == nullptr);
  if (capacity == full) {
    const size_t kept = strnlen(source, length);
    size_t expected = 0;
    for (size_t i = 0; i < kept; ++i) expected += std::strchr("&+=|", source[i]) ? 3 : 1;
    fuzz::Check(written == expected);
  }
  return 0;
}
