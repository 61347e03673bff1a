/*
 * Computes MD5 digests and returns them as hex text. Md5Init sets the chaining state, Md5Update
 * gathers input into 64-byte blocks and runs Md5Transform on each full one while keeping a 64-bit
 * bit count in two words, and Md5Final pads, appends that count, writes the state out
 * little-endian and wipes the context. The hex helpers drive this sequence over a string, a file
 * opened through platform::OpenFile, or an open descriptor read in chunks, with a callback that
 * can stop the read.
 */
#include "base/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/safe_files.h"

namespace base {
namespace {

// Every shift used below lies between 4 and 23, so 32 - n is never 32.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads four bytes as a little-endian word on any host; memcpy also copes with an unaligned block.
inline std::uint32_t LoadLe(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

// The four auxiliary functions of RFC 1321 folded into one step each.
inline void Ff(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t k) {
  a = b + Rotl(a + (d ^ (b & (c ^ d))) + x + k, s);  // (b & c) | (~b & d)
}
inline void Gg(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t k) {
  a = b + Rotl(a + (c ^ (d & (b ^ c))) + x + k, s);  // (b & d) | (c & ~d)
}
inline void Hh(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t k) {
  a = b + Rotl(a + (b ^ c ^ d) + x + k, s);
}
inline void Ii(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t k) {
  a = b + Rotl(a + (c ^ (b | ~d)) + x + k, s);
}

}  // namespace

// Mixes one 64-byte block into state as sixteen little-endian words, over four rounds of sixteen
// steps, each step updating one of a, b, c, d in rotation; the results are added into state modulo
// 2^32 so the chain carries over to the next block.
void Md5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Ff(a, b, c, d, x[0], 7, 0xd76aa478);
  Ff(d, a, b, c, x[1], 12, 0xe8c7b756);
  Ff(c, d, a, b, x[2], 17, 0x242070db);
  Ff(b, c, d, a, x[3], 22, 0xc1bdceee);
  Ff(a, b, c, d, x[4], 7, 0xf57c0faf);
  Ff(d, a, b, c, x[5], 12, 0x4787c62a);
  Ff(c, d, a, b, x[6], 17, 0xa8304613);
  Ff(b, c, d, a, x[7], 22, 0xfd469501);
  Ff(a, b, c, d, x[8], 7, 0x698098d8);
  Ff(d, a, b, c, x[9], 12, 0x8b44f7af);
  Ff(c, d, a, b, x[10], 17, 0xffff5bb1);
  Ff(b, c, d, a, x[11], 22, 0x895cd7be);
  Ff(a, b, c, d, x[12], 7, 0x6b901122);
  Ff(d, a, b, c, x[13], 12, 0xfd987193);
  Ff(c, d, a, b, x[14], 17, 0xa679438e);
  Ff(b, c, d, a, x[15], 22, 0x49b40821);
  Gg(a, b, c, d, x[1], 5, 0xf61e2562);
  Gg(d, a, b, c, x[6], 9, 0xc040b340);
  Gg(c, d, a, b, x[11], 14, 0x265e5a51);
  Gg(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Gg(a, b, c, d, x[5], 5, 0xd62f105d);
  Gg(d, a, b, c, x[10], 9, 0x02441453);
  Gg(c, d, a, b, x[15], 14, 0xd8a1e681);
  Gg(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Gg(a, b, c, d, x[9], 5, 0x21e1cde6);
  Gg(d, a, b, c, x[14], 9, 0xc33707d6);
  Gg(c, d, a, b, x[3], 14, 0xf4d50d87);
  Gg(b, c, d, a, x[8], 20, 0x455a14ed);
  Gg(a, b, c, d, x[13], 5, 0xa9e3e905);
  Gg(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Gg(c, d, a, b, x[7], 14, 0x676f02d9);
  Gg(b, c, d, a, x[12], 20, 0x8d2a4c8a);
  Hh(a, b, c, d, x[5], 4, 0xfffa3942);
  Hh(d, a, b, c, x[8], 11, 0x8771f681);
  Hh(c, d, a, b, x[11], 16, 0x6d9d6122);
  Hh(b, c, d, a, x[14], 23, 0xfde5380c);
  Hh(a, b, c, d, x[1], 4, 0xa4beea44);
  Hh(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Hh(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Hh(b, c, d, a, x[10], 23, 0xbebfbc70);
  Hh(a, b, c, d, x[13], 4, 0x289b7ec6);
  Hh(d, a, b, c, x[0], 11, 0xeaa127fa);
  Hh(c, d, a, b, x[3], 16, 0xd4ef3085);
  Hh(b, c, d, a, x[6], 23, 0x04881d05);
  Hh(a, b, c, d, x[9], 4, 0xd9d4d039);
  Hh(d, a, b, c, x[12], 11, 0xe6db99e5);
  Hh(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Hh(b, c, d, a, x[2], 23, 0xc4ac5665);
  Ii(a, b, c, d, x[0], 6, 0xf4292244);
  Ii(d, a, b, c, x[7], 10, 0x432aff97);
  Ii(c, d, a, b, x[14], 15, 0xab9423a7);
  Ii(b, c, d, a, x[5], 21, 0xfc93a039);
  Ii(a, b, c, d, x[12], 6, 0x655b59c3);
  Ii(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Ii(c, d, a, b, x[10], 15, 0xffeff47d);
  Ii(b, c, d, a, x[1], 21, 0x85845dd1);
  Ii(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Ii(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Ii(c, d, a, b, x[6], 15, 0xa3014314);
  Ii(b, c, d, a, x[13], 21, 0x4e0811a1);
  Ii(a, b, c, d, x[4], 6, 0xf7537e82);
  Ii(d, a, b, c, x[11], 10, 0xbd3af235);
  Ii(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Ii(b, c, d, a, x[9], 21, 0xeb86d391);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5Init(Md5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count[0] = context.count[1] = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void Md5Update(Md5Context& context, const void* data, std::uint32_t length) {
  const auto* input = static_cast<const unsigned char*>(data);
  // Bytes already waiting in the buffer: the bit count divided by 8, modulo 64.
  std::uint32_t index = (context.count[0] >> 3) & 0x3F;
  // length << 3 loses the top three bits of length; the high word gets them from length >> 29
  // below.
  const std::uint32_t bits_low = length << 3;
  context.count[0] += bits_low;
  // Carry: count[0] = 0xFFFFFFF8 plus 8 wraps to 0, which is below 8, so count[1] gains one.
  if (context.count[0] < bits_low) ++context.count[1];
  context.count[1] += length >> 29;
  const std::uint32_t part = 64 - index;
  std::uint32_t i = 0;
  // Example: index 60 and length 100 give part 4; those 4 bytes complete the buffered block, the
  // loop hashes input[4..68) in place, and the last 32 bytes go to the buffer at 0.
  if (length >= part) {
    std::memcpy(context.buffer + index, input, part);
    Md5Transform(context.state, context.buffer);
    for (i = part; i + 63 < length; i += 64) Md5Transform(context.state, input + i);
    index = 0;
  }
  // When the input completes no block, i stays 0 and all of it is appended after the bytes already
  // buffered.
  std::memcpy(context.buffer + index, input + i, length - i);
}

void Md5Final(unsigned char digest[16], Md5Context& context) {
  // The count is captured before padding, because the padding updates advance it.
  unsigned char bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<unsigned char>(context.count[0] >> (8 * i));
    bits[i + 4] = static_cast<unsigned char>(context.count[1] >> (8 * i));
  }
  static const unsigned char kPadding[64] = {0x80};
  const std::uint32_t index = (context.count[0] >> 3) & 0x3F;
  // Pads until the count reaches 56 modulo 64, leaving room for the 8 length bytes: index 10 needs
  // 46, index 60 needs 60, and index 56 needs a full 64.
  const std::uint32_t pad = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, pad);
  Md5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(context.state[i] >> (8 * j));
  }
  // The context needs Md5Init again before any reuse.
  std::memset(&context, 0, sizeof context);
}

std::string Md5HexOfString(std::string_view bytes) {
  Md5Context context;
  Md5Init(context);
  // Updates take 32-bit lengths; a larger input goes in pieces.
  while (!bytes.empty()) {
    // Pieces of 0x40000000 bytes fit the 32-bit length; an empty input skips the loop and gets the
    // digest of no bytes.
    const auto piece = static_cast<std::uint32_t>(std::min<size_t>(bytes.size(), 0x40000000));
    Md5Update(context, bytes.data(), piece);
    bytes.remove_prefix(piece);
  }
  unsigned char digest[16];
  Md5Final(digest, context);
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> Md5HexOfFile(std::wstring_view path) {
  return Md5HexOfFile(path, [] { return true; });
}

std::optional<std::string> Md5HexOfFile(std::wstring_view path, const std::function<bool()>& keep_going) {
  const int fd = platform::OpenFile(path, O_RDONLY);
  // A path that does not open gives none; once it is open, the descriptor is closed whatever the
  // outcome.
  if (fd < 0) return std::nullopt;
  std::optional<std::string> digest = Md5HexOfDescriptor(fd, keep_going);
  ::close(fd);
  return digest;
}

std::optional<std::string> Md5HexOfDescriptor(int fd, const std::function<bool()>& keep_going) {
  constexpr size_t kChunk = 65536;
  const auto buffer = std::make_unique<unsigned char[]>(kChunk);
  Md5Context context;
  Md5Init(context);
  for (off_t offset = 0;;) {
    // pread reads at an explicit offset and leaves the descriptor's own position alone; keep_going
    // is asked only after a read that returned bytes, and false gives none.
    const ssize_t got = ::pread(fd, buffer.get(), kChunk, offset);
    // An interrupted read retries the same offset.
    if (got < 0 && errno == EINTR) continue;
    // A read error partway is a failure, not a digest of what was read.
    if (got < 0 || (got > 0 && !keep_going())) return std::nullopt;
    // End of file: the digest covers exactly the bytes read, and an empty file gets the digest of
    // no bytes.
    if (got == 0) break;
    // got is at most kChunk, so the cast keeps it whole.
    Md5Update(context, buffer.get(), static_cast<std::uint32_t>(got));
    offset += got;
  }
  unsigned char digest[16];
  Md5Final(digest, context);
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace base
