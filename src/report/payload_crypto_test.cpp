/*
 * Checks the payload crypto against fixed vectors and against itself: AES on the FIPS-197 blocks,
 * padding counts, the encrypted body's layout, and per-thread state not leaking between payloads.
 * It also covers block checks on decryption, gzip's tolerance of trailing and truncated input,
 * base64 on known strings, and key wrapping with usable and unusable public keys. Inputs come from
 * seeded std::mt19937 generators, so each run sees the same bytes.
 */
#include "report/payload_crypto.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace report {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Reads two hex digits per byte; a final odd digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

CodecBuffer Buffer(std::string_view bytes) {
  CodecBuffer b;
  EXPECT_EQ(b.Assign(bytes), kCodecOk);
  return b;
}

std::string RandomBytes(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  // About one character in seven is an arbitrary byte and the rest are one of four letters, so the
  // data compresses without being trivial.
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

TEST(PayloadCrypto, AesMatchesFips197Vectors) {
  struct Vector {
    const char *key, *plain, *cipher;
  };
  const Vector vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  // A zero IV over a single block makes CBC equal plain AES, so the block vectors apply directly.
  const uint8_t zero_iv[16] = {};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    const auto key = Hex(v.key);
    auto data = Hex(v.plain);
    ASSERT_TRUE(AesCbcEncrypt(key.data(), zero_iv, data.data(), 16));
    EXPECT_EQ(data, Hex(v.cipher));
    ASSERT_TRUE(AesCbcDecrypt(key.data(), zero_iv, data.data(), 16));
    EXPECT_EQ(data, Hex(v.plain));
  }
  // 17 is not a whole block and 0 is empty; the length check refuses both.
  uint8_t block[17] = {};
  EXPECT_FALSE(AesCbcEncrypt(block, block, block, 17));
  EXPECT_FALSE(AesCbcEncrypt(block, block, block, 0));
}

TEST(PayloadCrypto, PaddingAddsOneToSixteenBytes) {
  for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
    SCOPED_TRACE(n);
    auto b = Buffer(std::string(n, 'x'));
    ASSERT_EQ(Pkcs7Pad(b), kCodecOk);
    // n=0 and n=16 get 16 bytes, n=17 gets 15, n=31 gets 1.
    const uint32_t added = 16 - n % 16;
    ASSERT_EQ(b.size(), n + added);
    for (uint32_t i = n; i < b.size(); ++i) EXPECT_EQ(b.data()[i], added);
  }
}

TEST(PayloadCrypto, EncryptedBodyIsPaddedGzipUnderTheKeyAsIv) {
  const std::string key = "0123456789ABCDEF";
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 100, 5000, 70000}) {
    SCOPED_TRACE(n);
    const auto plain = Buffer(RandomBytes(n, rng));
    auto cipher = EncryptPayload(plain, key);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size() % 16, 0u);

    // Undo the cipher by hand: gzip stream, then 1..16 padding bytes.
    CodecBuffer raw = Buffer(cipher->view());
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    // Key and IV are both the 16 key characters, as EncryptPayload uses them.
    ASSERT_TRUE(AesCbcDecrypt(k, k, raw.mutable_data(), raw.size()));
    // 0x1F 0x8B is the gzip magic, so the cipher covers the gzip stream from its first byte.
    EXPECT_EQ(raw.data()[0], 0x1F);
    EXPECT_EQ(raw.data()[1], 0x8B);
    // The last byte holds the pad count; a value from 1 to 16 shows the padding follows the
    // stream.
    const uint8_t pad = raw.data()[raw.size() - 1];
    ASSERT_GE(pad, 1);
    ASSERT_LE(pad, 16);

    auto back = DecryptPayload(cipher->data(), cipher->size(), key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), plain.view());
    // A wrong key decrypts to bytes that are not a gzip stream, so nothing comes back.
    EXPECT_FALSE(DecryptPayload(cipher->data(), cipher->size(), "FEDCBA9876543210"));
  }
}

// The deflate stream and the cipher context are kept per thread between payloads: nothing of one
// payload may reach the next, whatever ran between them.
TEST(PayloadCrypto, PayloadsInARowEqualPayloadsOfAFreshThread) {
  const std::string key = "0123456789ABCDEF", other_key = "FEDCBA9876543210";
  std::mt19937 rng(5);
  const std::string plains[] = {RandomBytes(700, rng), RandomBytes(20000, rng), RandomBytes(1, rng)};
  // A new thread starts with a fresh thread_local deflater and cipher context, which gives the
  // reference output for each plaintext.
  const auto fresh = [&](const std::string& plain) {
    std::string out;
    std::thread([&] {
      const auto cipher = EncryptPayload(Buffer(plain), key);
      if (cipher) out = cipher->view();
    }).join();
    return out;
  };
  for (const std::string& plain : plains) {
    SCOPED_TRACE(plain.size());
    const std::string expected = fresh(plain);
    ASSERT_FALSE(expected.empty());
    auto first = EncryptPayload(Buffer(plain), key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), expected);
    // A payload under another key, a decryption and a refused one in between.
    ASSERT_TRUE(EncryptPayload(Buffer(plain + "x"), other_key));
    ASSERT_TRUE(DecryptPayload(first->data(), first->size(), key));
    EXPECT_FALSE(DecryptPayload(first->data(), first->size(), other_key));
    uint8_t odd[17] = {};
    EXPECT_FALSE(AesCbcEncrypt(odd, odd, odd, 17));
    // The same plaintext and key, after other work on this thread, must give the same bytes, since
    // nothing in the payload is random.
    auto again = EncryptPayload(Buffer(plain), key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->view(), expected);
  }
}

TEST(PayloadCrypto, CiphertextThatIsNotWholeBlocksIsRefused) {
  const std::string key = "0123456789ABCDEF";
  const uint8_t bytes[48] = {};
  for (uint32_t n : {0u, 1u, 15u, 17u, 47u}) EXPECT_FALSE(DecryptPayload(bytes, n, key)) << n;
  // All-zero blocks decrypt to bytes that fail as gzip.
  EXPECT_FALSE(DecryptPayload(bytes, 32, key));  // whole blocks, but no gzip stream
  EXPECT_FALSE(EncryptPayload(Buffer("x"), "short"));
}

TEST(PayloadCrypto, GzipRoundTripsAndToleratesItsEnds) {
  std::mt19937 rng(5);
  const auto plain = Buffer(RandomBytes(100000, rng));
  CodecBuffer packed;
  ASSERT_EQ(GzipCompress(plain, packed), 1);
  CodecBuffer unpacked;
  ASSERT_EQ(GzipDecompress(packed, unpacked), 0);
  EXPECT_EQ(unpacked.view(), plain.view());

  // Bytes after the gzip stream are ignored.
  CodecBuffer trailing = Buffer(packed.view());
  ASSERT_EQ(trailing.Append("\x10\x10\x10\x10", 4), kCodecOk);
  CodecBuffer out;
  ASSERT_EQ(GzipDecompress(trailing, out), 0);
  EXPECT_EQ(out.view(), plain.view());

  // A stream cut before its trailer yields what it holds so far.
  CodecBuffer cut = Buffer(packed.view().substr(0, packed.size() - 8));
  CodecBuffer partial;
  ASSERT_EQ(GzipDecompress(cut, partial), 0);
  EXPECT_EQ(plain.view().substr(0, partial.size()), partial.view());

  // Past the cap, or not gzip at all: refused.
  CodecBuffer capped;
  // 100000 bytes against a cap of 50000.
  EXPECT_EQ(GzipDecompress(packed, capped, 50000), -1);
  CodecBuffer garbage;
  EXPECT_EQ(GzipDecompress(Buffer("not a gzip stream"), garbage), -1);
}

TEST(PayloadCrypto, Base64MatchesTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in.data(), in.size()), out);
}

TEST(PayloadCrypto, ProcessKeyIsWrappedWithTheBuiltInKey) {
  const ReportSettings built_in;
  const auto keys = MakePayloadKeys(built_in);
  ASSERT_EQ(keys.payload_key.size(), 16u);
  EXPECT_EQ(keys.payload_key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(keys.payload_key, built_in.default_payload_key);
  // 172 is the base64 length of 128 bytes: 43 groups of four, the last ending in '=' because 128
  // leaves two bytes over.
  ASSERT_EQ(keys.wrapped_key.size(), 172u);
  EXPECT_EQ(keys.wrapped_key.back(), '=');
  EXPECT_EQ(built_in.default_wrapped_key.size(), 172u);
  // Each call draws a new random key, so two calls differ.
  EXPECT_NE(MakePayloadKeys(built_in).payload_key, keys.payload_key);
}

TEST(PayloadCrypto, UnusablePublicKeyKeepsTheDefaultPair) {
  ReportSettings settings;
  // A PEM that does not parse as a public key makes wrapping fail, so both default fields stay.
  settings.rsa_public_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const auto keys = MakePayloadKeys(settings);
  EXPECT_EQ(keys.payload_key, settings.default_payload_key);
  EXPECT_EQ(keys.wrapped_key, settings.default_wrapped_key);
  EXPECT_EQ(WrapPayloadKey("0123456789ABCDEF", ""), "");
}

}  // namespace
}  // namespace report
