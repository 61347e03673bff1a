// Compression and encryption of the upload payload: gzip, PKCS#7 padding and AES-128-CBC under a
// payload key the process makes once; the key travels beside the body wrapped with the report
// server's RSA public key.
#pragma once

#include "report/codec.h"
#include "report/report_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

inline constexpr uint32_t kAesBlockSize = 16;
inline constexpr uint32_t kPayloadKeyLength = 16;
// What one answer may inflate to; a larger one is refused rather than held in memory.
inline constexpr uint32_t kMaxInflatedLength = 8u << 20;

struct PayloadKeys {
  std::string wrapped_key;  // the payload key under the server's public key, base64
  std::string payload_key;  // 16 characters, used as the AES key and IV
};

// The process-wide pair, made on first use from the "report" settings; safe from any thread.
const PayloadKeys& GetPayloadKeys();
// The settings' default pair, replaced by a key of this process when one can be drawn and wrapped.
PayloadKeys MakePayloadKeys(const ReportSettings& settings);
// Replaces `keys` by a fresh random key and its wrapped form; keeps them on any failure.
void PayloadKeyInit(PayloadKeys& keys, std::string_view public_key_pem);

// The key's bytes under RSA PKCS#1 v1.5 with the PEM public key, base64; empty on failure.
std::string WrapPayloadKey(std::string_view key, std::string_view public_key_pem);
std::string Base64Encode(const void* bytes, size_t length);

// 1 on success, -1 on failure.
int GzipCompress(const CodecBuffer& in, CodecBuffer& out);
// 0 on success, -1 on failure or when the output would pass `max_output` bytes.
int GzipDecompress(const CodecBuffer& in, CodecBuffer& out, uint32_t max_output = kMaxInflatedLength);

// Pads to the next multiple of 16 with 1 to 16 bytes each holding the count added.
int Pkcs7Pad(CodecBuffer& buffer);
// AES-128-CBC in place over whole blocks; false when the length is not a positive multiple of 16.
bool AesCbcEncrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length);
bool AesCbcDecrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length);

// gzip, pad, encrypt under the 16-character key (also the IV); nothing on failure.
std::optional<CodecBuffer> EncryptPayload(const CodecBuffer& plain, std::string_view key);
// decrypt, gunzip (the padding after the gzip stream is ignored); nothing on failure, on an empty
// ciphertext or one that is not whole blocks.
std::optional<CodecBuffer> DecryptPayload(const uint8_t* cipher, uint32_t length, std::string_view key);

}  // namespace report
