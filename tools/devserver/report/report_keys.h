// The report server's side of the payload key: an RSA key pair made at run time (tests own their
// private key; none is ever stored) and the unwrapping of a packet's "trk_key".
#pragma once

#include <string>
#include <string_view>

namespace devserver {

struct RsaKeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};

// A fresh key pair; empty texts on failure.
RsaKeyPair GenerateRsaKeyPair(int bits);

// The payload key inside a base64 "trk_key" (RSA PKCS#1 v1.5); empty on failure.
std::string UnwrapPayloadKey(std::string_view wrapped, std::string_view private_pem);

}  // namespace devserver
