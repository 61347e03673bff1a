// What every fuzz target asserts besides the sanitizers: result codes from the defined set, the
// cursor within the input, the error text terminated inside its area.
#pragma once

#include "report/codec.h"

#include <cstdlib>
#include <cstring>

namespace report::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline void CheckCode(int rc) {
  Check(rc == kCodecOk || rc == kCodecDecodeError || rc == kCodecBadArgument);
}

inline void CheckStream(const CodecStream& s) {
  Check(s.cursor <= s.length());
  Check(std::memchr(s.error, 0, sizeof s.error) != nullptr);
  Check(s.data()[s.length()] == 0);
}

}  // namespace report::fuzz
