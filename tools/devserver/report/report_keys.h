// The report server's side of the payload key: an RSA key pair made at run time (tests own their
// private key; none is ever stored) and the unwrapping of a packet's "trk_key".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "report/openssl_handles.h"

namespace devserver {

struct RsaKeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};

// A fresh key pair; empty texts on failure.
RsaKeyPair GenerateRsaKeyPair(int bits);

// The server's private key, read once: parsing a PEM key costs far more than an upload. A process
// wraps one payload key for its life, so each key unwrapped is kept by its wrapped text (a bounded
// number of them) and the RSA step runs once per uploading process. Safe to share between threads.
class PayloadKeyUnwrapper {
 public:
  explicit PayloadKeyUnwrapper(std::string_view private_pem);
  // The payload key inside a base64 "trk_key" (RSA PKCS#1 v1.5); empty on failure.
  std::string Unwrap(std::string_view wrapped) const;

 private:
  static constexpr size_t kMaxKnown = 256;
  report::PkeyPtr key_;
  mutable std::mutex known_mutex_;
  mutable std::map<std::string, std::string, std::less<>> known_;
};

}  // namespace devserver
