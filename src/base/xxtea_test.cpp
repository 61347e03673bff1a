/*
 * Checks base64 against the RFC 4648 vectors and a set of malformed texts, then checks the XXTEA
 * block cipher against published two-word vectors in both directions. It also checks that the
 * base64 form round-trips and rejects bad or wrongly keyed input, and that key bytes after a NUL
 * act as zeros.
 */
#include "base/xxtea.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace base {
namespace {

// Builds a string from numeric byte values, so key bytes above 0x7F can be written directly.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Base64Test, Rfc4648VectorsAndRejection) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
  // Each text breaks the form in one way: short or misplaced padding, bytes outside the alphabet,
  // data after the padding, or a trailing newline.
  for (const char* bad : {"Zg=", "Zm9\x80", "Zm9\xC3", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(XxteaTest, PublishedBlockVectors) {
  // Words are little-endian; these are the widely published two-word test vectors.
  const struct {
    std::string key;
    std::vector<std::uint32_t> plain;
    std::vector<std::uint32_t> cipher;
  } cases[] = {
      {std::string(16, '\0'), {0, 0}, {0x053704ab, 0x575d8c80}},
      {Bytes({1, 2, 4, 8, 16, 32, 64, 128, 0xff, 0xfe, 0xfc, 0xf8, 0xf0, 0xe0, 0xc0, 0x80}), {0, 0}, {0xe28be7d1, 0x8a7246c7}},
  };
  // Deciphering the expected cipher words back to the plain words checks the inverse as well as
  // the forward direction.
  for (const auto& c : cases) {
    auto words = c.plain;
    XxteaEncipherWordsForTesting(words, c.key);
    EXPECT_EQ(words, c.cipher);
    XxteaDecipherWordsForTesting(words, c.key);
    EXPECT_EQ(words, c.plain);
  }
}

TEST(XxteaTest, Base64FormRoundTripsAndRejectsMalformedText) {
  // Only the first 16 bytes of this 32-byte key are used.
  const std::string key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(XxteaEncryptBase64(key, ""), "");
  const std::string sealed = XxteaEncryptBase64(key, "hello");
  EXPECT_EQ(sealed.size(), 16u);  // two data words and the length word: 12 bytes
  EXPECT_EQ(Base64XxteaDecrypt(key, sealed), "hello");
  EXPECT_EQ(Base64XxteaDecrypt(key, "abcdef"), "");
  EXPECT_EQ(Base64XxteaDecrypt("another key 1234", sealed), "");  // the length word does not fit
  EXPECT_EQ(Base64XxteaDecrypt(key, ""), "");
  // These bytes are outside the base64 alphabet, so decoding fails before any deciphering.
  EXPECT_EQ(Base64XxteaDecrypt(key, "\x80\x80\x80\x80"), "");
  const std::string json = R"({"channel_id":2000,"apps":["a","b"]})";
  EXPECT_EQ(Base64XxteaDecrypt(key, XxteaEncryptBase64(key, json)), json);
}

TEST(XxteaTest, KeyBytesAfterANulCountAsZero) {
  const std::string with_nul = std::string("abcde\0ghijklmnop", 16);
  const std::string zero_filled = std::string("abcde") + std::string(11, '\0');
  // Encryption has no random part, so equal results show that the two keys fold to the same four
  // words.
  EXPECT_EQ(XxteaEncryptBase64(with_nul, "payload"), XxteaEncryptBase64(zero_filled, "payload"));
}

}  // namespace
}  // namespace base
