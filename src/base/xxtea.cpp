/*
 * Enciphers and deciphers byte strings with the XXTEA block cipher over little-endian 32-bit
 * words, optionally wrapped in base64. Encryption packs the bytes into words, appends the byte
 * count as a final word, enciphers the whole vector in place and unpacks it. Decryption reverses
 * these steps and accepts the result only when the recovered count fits the number of words.
 * MakeKey first folds the key text into four words, and nothing random enters, so the same key and
 * data always give the same output.
 */
#include "base/xxtea.h"

#include <cstdint>
#include <vector>

#include "base/base64.h"

namespace base {
namespace {

// Added to the running sum once per round; Decipher starts at rounds times this value and
// subtracts it back down to zero.
constexpr std::uint32_t kDelta = 0x9E3779B9;

struct Key {
  std::uint32_t k[4] = {};
};

Key MakeKey(std::string_view text) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size(); ++i) {
    if (text[i] == '\0') break;  // everything after the first NUL is 0
    bytes[i] = static_cast<unsigned char>(text[i]);
  }
  Key key;
  for (int i = 0; i < 4; ++i) {
    // Little-endian packing: byte 4i is the low byte of word i. The top byte is widened to 32 bits
    // before the shift by 24, so the shift cannot move it into an int's sign bit.
    key.k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
               (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return key;
}

std::vector<std::uint32_t> ToWords(std::string_view data) {
  // Rounds up and zero-pads: 5 bytes give 2 words, and the last word holds one data byte and three
  // zero bytes.
  std::vector<std::uint32_t> words((data.size() + 3) / 4, 0);
  for (size_t j = 0; j < data.size(); ++j) {
    words[j / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[j])) << (8 * (j % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<std::uint32_t>& words) {
  std::string out(words.size() * 4, '\0');
  for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<char>(words[j / 4] >> (8 * (j % 4)));
  return out;
}

inline std::uint32_t Mix(std::uint32_t sum, std::uint32_t y, std::uint32_t z, std::uint32_t p, std::uint32_t e,
                         const Key& key) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key.k[(p & 3) ^ e] ^ z));
}

void Encipher(std::vector<std::uint32_t>& v, const Key& key) {
  const auto n = static_cast<std::uint32_t>(v.size());
  if (n < 2) return;
  // Shorter vectors get more rounds: 2 words take 32 rounds and 3 words take 23.
  std::uint32_t rounds = 6 + 52 / n;
  std::uint32_t sum = 0;
  std::uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kDelta;
    const std::uint32_t e = (sum >> 2) & 3;
    std::uint32_t p = 0;
    for (; p < n - 1; ++p) {
      const std::uint32_t y = v[p + 1];
      z = v[p] += Mix(sum, y, z, p, e, key);
    }
    const std::uint32_t y = v[0];
    z = v[n - 1] += Mix(sum, y, z, p, e, key);
  }
}

void Decipher(std::vector<std::uint32_t>& v, const Key& key) {
  const auto n = static_cast<std::uint32_t>(v.size());
  if (n < 2) return;
  const std::uint32_t rounds = 6 + 52 / n;
  std::uint32_t sum = rounds * kDelta;
  std::uint32_t y = v[0];
  while (sum != 0) {
    const std::uint32_t e = (sum >> 2) & 3;
    std::uint32_t p = n - 1;
    for (; p > 0; --p) {
      const std::uint32_t z = v[p - 1];
      y = v[p] -= Mix(sum, y, z, p, e, key);
    }
    const std::uint32_t z = v[n - 1];
    y = v[0] -= Mix(sum, y, z, p, e, key);
    sum -= kDelta;
  }
}

}  // namespace

void XxteaEncipherWordsForTesting(std::vector<std::uint32_t>& words, std::string_view key) { Encipher(words, MakeKey(key)); }
void XxteaDecipherWordsForTesting(std::vector<std::uint32_t>& words, std::string_view key) { Decipher(words, MakeKey(key)); }

std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return std::nullopt;
  auto words = ToWords(data);
  words.push_back(static_cast<std::uint32_t>(data.size()));
  Encipher(words, MakeKey(key));
  return ToBytes(words);
}

std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return std::nullopt;
  auto words = ToWords(data);
  Decipher(words, MakeKey(key));
  const std::uint64_t m = words.size();
  const std::uint64_t length = words.back();
  // Encryption wrote ceil(L/4)+1 words, so for m words the byte count L must lie between 4m-7 and
  // 4m-4. For "hello", m is 3 and L must be 5 to 8.
  if (4 * m < 7 || length < 4 * m - 7 || length > 4 * m - 4) return std::nullopt;
  std::string out = ToBytes(words);
  out.resize(length);
  return out;
}

// Takes the key first, unlike XxteaEncrypt.
std::string XxteaEncryptBase64(std::string_view key, std::string_view data) {
  const auto sealed = XxteaEncrypt(data, key);
  return sealed ? Base64Encode(*sealed) : std::string();
}

std::string Base64XxteaDecrypt(std::string_view key, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return {};
  const auto bytes = Base64Decode(text);
  if (!bytes || bytes->empty()) return {};
  return XxteaDecrypt(*bytes, key).value_or(std::string());
}

}  // namespace base
