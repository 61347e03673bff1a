// XXTEA (corrected block TEA) with base64: the cipher of enciphered values in the local
// configuration table, keyed with the first 16 bytes of the device identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The block cipher itself, in place over 32-bit words (fewer than two words are left as they are).
void XxteaEncipherWordsForTesting(std::vector<std::uint32_t>& words, std::string_view key);
void XxteaDecipherWordsForTesting(std::vector<std::uint32_t>& words, std::string_view key);

// Enciphers the data with a length word appended; none for empty data. `key` supplies 16 bytes
// (missing bytes and every byte after a NUL count as 0).
std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key);
// Deciphers and checks the length word; none when it is out of range.
std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key);

// Base64 of the enciphered block; empty on empty input or failure.
std::string XxteaEncryptBase64(std::string_view key, std::string_view data);
// The deciphered bytes of a base64 text (up to its first NUL); empty when malformed.
std::string Base64XxteaDecrypt(std::string_view key, std::string_view text);

}  // namespace base
