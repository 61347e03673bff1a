/*
 * Turns an upload body into its wire form and back. EncryptPayload gzips the body with a
 * per-thread Deflater, appends PKCS#7 padding and runs AES-128-CBC in place, using the key also as
 * the IV. DecryptPayload reverses the cipher and inflates under a size cap; zlib stops at the
 * stream's end, so the padding is never read. GetPayloadKeys draws the payload key once per
 * process from eight random bytes as sixteen hex characters, then wraps it with the RSA public key
 * and base64-encodes it; a failed draw or wrap keeps the settings' default pair. AesCbc and
 * GzipCompress keep their library contexts per thread and reinitialise them for each payload.
 */
#include "report/payload_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "report/openssl_handles.h"

namespace report {
namespace {

// Output is produced in stack chunks of this size and appended to the buffer, so one call's stack
// use is fixed however large the payload.
constexpr uint32_t kGzipChunk = 16384;
// zlib reads 31 as 15 + 16: a 32 KiB window with a gzip header and trailer in place of the zlib
// ones.
constexpr int kGzipWindowBits = 31;  // deflate stream with the gzip wrapper

bool AesCbc(bool encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length) {
  // Padding is turned off below, so the caller must already have padded; empty or partial-block
  // input is rejected before OpenSSL is touched.
  if (length == 0 || length % kAesBlockSize != 0) return false;
  // Fetched once: an implicit fetch by name on every call takes the library's locks and lookups,
  // which cost more than the cipher on an event. Kept for the life of the process.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  // One context per thread, given the key, IV and direction afresh for each payload: a new context
  // allocates the cipher's own state and frees it again around a few blocks of work.
  thread_local const report::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // After the first successful init the context keeps the cipher, so later calls pass none and
  // only set key, IV and direction. A failed init clears the flag, so the next call sets the
  // cipher again on the reset context.
  thread_local bool has_cipher = false;
  if (!ctx || !cipher) return false;
  if (EVP_CipherInit_ex2(ctx.get(), has_cipher ? nullptr : cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) {
    has_cipher = false;
    EVP_CIPHER_CTX_reset(ctx.get());
    return false;
  }
  has_cipher = true;
  // Pkcs7Pad pads before encrypting, and decryption leaves the padding in place for the gzip
  // reader to ignore.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int produced = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &produced, data, static_cast<int>(length)) != 1) return false;
  int tail = 0;
  // With padding off, Final writes nothing for whole blocks; the check below confirms every input
  // byte came out, e.g. 48 in, 48 out.
  if (EVP_CipherFinal_ex(ctx.get(), data + produced, &tail) != 1) return false;
  return static_cast<uint32_t>(produced + tail) == length;
}

}  // namespace

const PayloadKeys& GetPayloadKeys() {
  // A function-local static, so the random key is drawn and wrapped once, on the first call, and
  // the language guards its initialisation against concurrent first callers.
  static const PayloadKeys keys = MakePayloadKeys(LoadReportSettings());
  return keys;
}

PayloadKeys MakePayloadKeys(const ReportSettings& settings) {
  PayloadKeys keys{settings.default_wrapped_key, settings.default_payload_key};
  PayloadKeyInit(keys, settings.rsa_public_key);
  return keys;
}

void PayloadKeyInit(PayloadKeys& keys, std::string_view public_key_pem) {
  uint8_t random[8];
  if (RAND_bytes(random, sizeof random) != 1) return;
  // Eight random bytes become 16 hex digits. Each snprintf writes two digits and a terminator, so
  // the buffer needs one byte beyond kPayloadKeyLength; e.g. byte 0x3A becomes "3A" at positions
  // 2i and 2i+1.
  char key[kPayloadKeyLength + 1];
  for (size_t i = 0; i < sizeof random; ++i) std::snprintf(key + 2 * i, 3, "%02X", random[i]);
  std::string wrapped = WrapPayloadKey(std::string_view(key, kPayloadKeyLength), public_key_pem);
  // The two fields are replaced only together, so the payload key always matches the wrapped key
  // sent beside it.
  if (wrapped.empty()) return;
  keys.payload_key.assign(key, kPayloadKeyLength);
  keys.wrapped_key = std::move(wrapped);
}

std::string WrapPayloadKey(std::string_view key, std::string_view public_key_pem) {
  report::BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  report::PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return {};
  report::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return {};
  const int key_size = EVP_PKEY_get_size(pkey.get());
  if (key_size <= 0) return {};
  // EVP_PKEY_get_size gives the largest output for the key; for RSA with PKCS#1 padding the result
  // fills exactly that many bytes.
  std::string out(static_cast<size_t>(key_size), '\0');
  size_t out_length = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_length,
                       reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 1)
    return {};
  // The wrapped key's length follows from the key's size; anything shorter is not a whole block.
  if (out_length != static_cast<size_t>(key_size)) return {};
  return Base64Encode(out.data(), out_length);
}

std::string Base64Encode(const void* bytes, size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  // Each whole three-byte group becomes four characters of six bits each.
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two leftover bytes are filled with zero bits and '='. E.g. "f" (0x66) gives group
  // 0x660000, indices 25 and 32, so the output is "Zg==".
  if (const size_t rest = length - i) {
    const uint32_t group = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// One deflate stream per thread, reset between payloads: setting one up allocates and clears about a
// quarter of a megabyte, which would cost more than compressing an event.
class Deflater {
 public:
  Deflater() {
    // Level, method, window and memory level are fixed here once; deflateReset later keeps them
    // and only clears the data state. ready_ stays false if setup fails.
    ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // The stream, reset for a new payload; none when it cannot be made.
  z_stream* Fresh() { return ready_ && deflateReset(&z_) == Z_OK ? &z_ : nullptr; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

int GzipCompress(const CodecBuffer& in, CodecBuffer& out) {
  thread_local Deflater deflater;
  z_stream* stream = deflater.Fresh();
  if (!stream) return -1;
  z_stream& z = *stream;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in.size();
  uint8_t chunk[kGzipChunk];
  bool failed = false;
  do {
    z.next_out = chunk;
    z.avail_out = kGzipChunk;
    // With Z_FINISH, deflate fills the chunk as far as it can. A full chunk means more may follow,
    // so the loop runs until a chunk comes back with room left. A nonzero Append result counts as
    // failure.
    if (deflate(&z, Z_FINISH) == Z_STREAM_ERROR || out.Append(chunk, kGzipChunk - z.avail_out)) {
      failed = true;
      break;
    }
  } while (z.avail_out == 0);
  // Returns 1 for success, unlike GzipDecompress's 0; callers compare against each value.
  return failed ? -1 : 1;
}

int GzipDecompress(const CodecBuffer& in, CodecBuffer& out, uint32_t max_output) {
  // A new inflate stream per call, always closed by inflateEnd below, even after a failure.
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return -1;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in.size();
  uint8_t chunk[kGzipChunk];
  bool failed = false;
  int rc = Z_OK;
  do {
    z.next_out = chunk;
    z.avail_out = kGzipChunk;
    // Z_OK and Z_BUF_ERROR are not failures: a stream cut short ends the loop with a chunk not
    // full and returns what was inflated so far.
    rc = inflate(&z, Z_NO_FLUSH);
    const uint32_t produced = kGzipChunk - z.avail_out;
    // Each chunk is checked against the cap before it is appended. The sum is taken in 64 bits, so
    // a size near 4 GiB cannot wrap around below max_output.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR ||
        uint64_t{out.size()} + produced > max_output || out.Append(chunk, produced)) {
      failed = true;
      break;
    }
  } while (z.avail_out == 0 && rc != Z_STREAM_END);
  if (inflateEnd(&z) != Z_OK) failed = true;
  return failed ? -1 : 0;
}

int Pkcs7Pad(CodecBuffer& buffer) {
  // Adds 1 to 16 bytes: size 0 or 16 adds 16, size 17 adds 15.
  const uint32_t added = kAesBlockSize - buffer.size() % kAesBlockSize;
  uint8_t pad[kAesBlockSize];
  for (auto& b : pad) b = static_cast<uint8_t>(added);
  return buffer.Append(pad, added);
}

bool AesCbcEncrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length) {
  return AesCbc(true, key, iv, data, length);
}

bool AesCbcDecrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length) {
  return AesCbc(false, key, iv, data, length);
}

std::optional<CodecBuffer> EncryptPayload(const CodecBuffer& plain, std::string_view key) {
  if (key.size() != kPayloadKeyLength) return std::nullopt;
  CodecBuffer out;
  if (GzipCompress(plain, out) != 1 || Pkcs7Pad(out)) return std::nullopt;
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  // The key doubles as the IV, so the same plaintext under one key gives the same ciphertext; the
  // per-thread test relies on that.
  if (!AesCbcEncrypt(k, k, out.mutable_data(), out.size())) return std::nullopt;
  return out;
}

std::optional<CodecBuffer> DecryptPayload(const uint8_t* cipher, uint32_t length, std::string_view key) {
  // Checked here as well as in AesCbc, so no copy is made of input that cannot decrypt.
  if (key.size() != kPayloadKeyLength || length == 0 || length % kAesBlockSize != 0) return std::nullopt;
  CodecBuffer plain;
  if (plain.Assign(cipher, length)) return std::nullopt;
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  if (!AesCbcDecrypt(k, k, plain.mutable_data(), plain.size())) return std::nullopt;
  CodecBuffer out;
  // Uses the default cap kMaxInflatedLength, so a payload that would inflate past 8 MiB is
  // refused.
  if (GzipDecompress(plain, out) != 0) return std::nullopt;
  return out;
}

}  // namespace report
