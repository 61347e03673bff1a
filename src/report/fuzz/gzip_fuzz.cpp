// GzipDecompress on raw bytes: never writes past its bound, and what it inflates compresses and
// inflates back to the same bytes. With the first byte's top bit set, the bytes follow a valid gzip
// header, so the inflater itself sees arbitrary streams too.
#include "fuzz_check.h"
#include "report/payload_crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace report;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t bound = 1u << (data[0] % 21);  // 1 byte to 1 MiB
  static constexpr uint8_t kHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  std::string bytes;
  if (data[0] & 0x80) bytes.assign(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  CodecBuffer in;
  fuzz::Check(in.Assign(bytes) == kCodecOk);
  CodecBuffer out;
  if (GzipDecompress(in, out, bound) != 0) return 0;
  fuzz::Check(out.size() <= bound);
  CodecBuffer again, back;
  fuzz::Check(GzipCompress(out, again) == 1);
  fuzz::Check(GzipDecompress(again, back, bound) == 0);
  fuzz::Check(back.size() == out.size() && std::memcmp(back.data(), out.data(), out.size()) == 0);
  return 0;
}
