/*
 * Makes RSA key pairs as PEM text through OpenSSL memory BIOs, and recovers a payload key from its
 * base64, RSA-encrypted form with an EVP decrypt context. Unwrap caches each successful result by
 * its wrapped text, so repeated uploads skip the RSA step.
 */
#include "report_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "report/openssl_handles.h"

namespace devserver {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool Base64Decode(std::string_view text, std::string& out) {
  // EVP_DecodeBlock takes whole 4-character groups, each giving 3 bytes.
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  // "QQ==" decodes to 3 bytes, 2 of them padding zeros, so the two '=' cut it to 1 byte.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // EVP_DecodeBlock keeps pad zeros
  out.resize(length);
  return true;
}

}  // namespace

RsaKeyPair GenerateRsaKeyPair(int bits) {
  report::PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  report::BioPtr priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  if (!key || !priv || !pub) return {};
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    return {};
  return {BioText(priv.get()), BioText(pub.get())};
}

PayloadKeyUnwrapper::PayloadKeyUnwrapper(std::string_view private_pem) {
  report::BioPtr bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  if (bio) key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string PayloadKeyUnwrapper::Unwrap(std::string_view wrapped) const {
  {
    std::lock_guard lock(known_mutex_);
    // The lock is not held during decryption; two threads with the same new key may both decrypt,
    // and the later emplace leaves the first entry in place.
    if (const auto it = known_.find(wrapped); it != known_.end()) return it->second;
  }
  std::string cipher;
  // Failures return before the cache, so only successful unwraps are kept.
  if (!key_ || !Base64Decode(wrapped, cipher)) return {};
  report::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return {};
  // An RSA plaintext is no longer than its ciphertext, so this buffer suffices; length then gives
  // the real size.
  std::string plain(cipher.size(), '\0');
  size_t length = plain.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                       reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) != 1)
    return {};
  plain.resize(length);
  std::lock_guard lock(known_mutex_);
  // At the bound the whole cache is dropped at once.
  if (known_.size() >= kMaxKnown) known_.clear();
  known_.emplace(wrapped, plain);
  return plain;
}

}  // namespace devserver
