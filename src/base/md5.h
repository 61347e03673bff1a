// MD5 (RFC 1321): the digest the server gives for every component archive and the installer file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Md5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* data, std::uint32_t length);
void Md5Final(unsigned char digest[16], Md5Context& context);
// One compression step over a 64-byte block.
void Md5Transform(std::uint32_t state[4], const unsigned char block[64]);

// The MD5 of the bytes as 32 upper-case hexadecimal characters.
std::string Md5HexOfString(std::string_view bytes);
// The MD5 of a file's content (Windows path), streamed in 64 KiB reads; none when the file cannot
// be opened or a read fails.
std::optional<std::string> Md5HexOfFile(std::wstring_view path);
// The same, asking `keep_going` before each chunk: none once it answers false.
std::optional<std::string> Md5HexOfFile(std::wstring_view path, const std::function<bool()>& keep_going);
// The same over an open file's whole content, read from its start whatever its position.
std::optional<std::string> Md5HexOfDescriptor(int fd, const std::function<bool()>& keep_going);

}  // namespace base
