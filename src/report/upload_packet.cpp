/*
 * Encodes and decodes the tagged records of an upload and of its answer. An upload is built in
 * stages: the event becomes an EventRecord with its values escaped as they are written. That
 * record is nested in a RequestPackage, which is encrypted and carried as the body of a
 * SocketRequestPackage with a fixed header. The result is framed with a 16-bit length and CR LF.
 * An answer goes the other way: the framing is stripped and the SocketResponsePackage decoded,
 * then its body is decrypted into a ResponseEnvelope. The "detail" entry of the envelope's data
 * map is decoded as the ResponsePackage whose result decides the verdict.
 */
#include "report/upload_packet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace report {
namespace {

// Runs each step until one returns a code other than 0; that code, or 0.
template <class... Steps>
int RunSteps(Steps&&... steps) {
  // The comma fold calls the steps left to right, and the conditional skips every step once rc is
  // non-zero. With steps returning 0, 3, 0, the third is never called and 3 is returned, so later
  // tags stay unwritten or unread.
  int rc = kCodecOk;
  ((rc == kCodecOk ? (rc = steps(), 0) : 0), ...);
  return rc;
}

int WriteText(CodecStream& s, const CodecBuffer& text, uint8_t tag) { return writeString(s, text.view(), tag); }

int WriteBytes(CodecStream& s, const CodecBuffer& bytes, uint8_t tag) {
  return writeByteList(s, bytes.data(), bytes.size(), tag);
}

// Milliseconds of the system clock since its epoch; this is the fallback event time.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Oversize text is refused before anything is copied, so BuildEventRecord fails on an overlong app
// key or event code instead of encoding it.
int AssignText(CodecBuffer& buffer, std::string_view text) {
  if (text.size() > kMaxStringLength) return kCodecBadArgument;
  return buffer.Assign(text);
}

// The parameters as the record's map: keys as they are, values escaped; most need no escape and are
// written as they are, without an escaped copy.
int WriteEscapedParams(CodecStream& s, const EventParams& params, uint8_t tag) {
  return writeMapOf(s, params.size(), tag, [&] {
    for (const auto& [key, value] : params) {
      if (const int rc = writeString(s, key, 0)) return rc;
      // Within each entry the key goes at tag 0 and the value at tag 1. A failing write returns
      // its code at once, leaving the map partly written although its head already announced
      // params.size() entries.
      const int rc = NeedsReportEscape(value) ? writeString(s, EscapeReportValue(value), 1) : writeString(s, value, 1);
      if (rc) return rc;
    }
    return kCodecOk;
  });
}

}  // namespace

int EventRecord::Encode(CodecStream& s) const {
  return RunSteps([&] { return WriteText(s, unused0, 0); }, [&] { return WriteText(s, unused1, 1); },
                  [&] { return WriteText(s, unused2, 2); }, [&] { return WriteText(s, event_code, 3); },
                  [&] { return writeInt32(s, unused4, 4); },
                  [&] {
                    // When unescaped_params is set, the params map is ignored entirely.
                    // BuildEventRecord sets it so that the caller's map is escaped during the
                    // write itself.
                    return unescaped_params ? WriteEscapedParams(s, *unescaped_params, 5) : writeMap(s, params, 5);
                  },
                  [&] { return WriteBytes(s, unused6, 6); }, [&] { return writeInt64(s, event_time, 7); },
                  [&] { return writeBool(s, flag8, 8); }, [&] { return writeShort(s, number9, 9); },
                  [&] { return WriteText(s, unused10, 10); });
}

int EventRecord::Decode(CodecStream& s) {
  // The flag is read as a char; seeding it with the current flag8 keeps that value when the
  // optional tag 8 is absent.
  int8_t flag = flag8 ? 1 : 0;
  const int rc = RunSteps(
      [&] { return readString(s, unused0, 0, false); }, [&] { return readString(s, unused1, 1, false); },
      [&] { return readString(s, unused2, 2, false); }, [&] { return readString(s, event_code, 3, true); },
      [&] { return readInt32(s, unused4, 4, false); }, [&] { return readStringMap(s, params, 5, false); },
      [&] { return readByteList(s, unused6, 6, false); }, [&] { return readInt64(s, event_time, 7, true); },
      [&] { return readChar(s, flag, 8, false); }, [&] { return readShort(s, number9, 9, false); },
      [&] { return readString(s, unused10, 10, false); });
  // Any non-zero byte reads as true. Decoded parameters land in params with their values still
  // escaped.
  flag8 = flag != 0;
  return rc;
}

int RequestPackage::Encode(CodecStream& s) const {
  return RunSteps([&] { return writeInt32(s, protocol, 0); }, [&] { return WriteText(s, app_key, 1); },
                  [&] { return WriteText(s, unused2, 2); }, [&] { return WriteText(s, sdk_version, 3); },
                  [&] { return writeList(s, events, 4); }, [&] { return WriteText(s, unused5, 5); },
                  [&] { return writeMap(s, unused6, 6); }, [&] { return WriteText(s, unused7, 7); },
                  [&] { return WriteText(s, unused8, 8); }, [&] { return WriteText(s, unused9, 9); },
                  [&] { return WriteText(s, platform, 10); });
}

// On reading, tags 0 to 4 are required, unused2 included, so a package missing any of them fails
// to decode.
int RequestPackage::Decode(CodecStream& s) {
  return RunSteps(
      [&] { return readInt32(s, protocol, 0, true); }, [&] { return readString(s, app_key, 1, true); },
      [&] { return readString(s, unused2, 2, true); }, [&] { return readString(s, sdk_version, 3, true); },
      [&] { return readList(s, events, 4, true); }, [&] { return readString(s, unused5, 5, false); },
      [&] { return readStringMap(s, unused6, 6, false); }, [&] { return readString(s, unused7, 7, false); },
      [&] { return readString(s, unused8, 8, false); }, [&] { return readString(s, unused9, 9, false); },
      [&] { return readString(s, platform, 10, false); });
}

int SocketRequestPackage::Encode(CodecStream& s) const {
  return RunSteps([&] { return writeMap(s, header, 0); }, [&] { return WriteBytes(s, body, 1); });
}

int SocketRequestPackage::Decode(CodecStream& s) {
  return RunSteps([&] { return readStringMap(s, header, 0, true); },
                  [&] { return readByteList(s, body, 1, true); });
}

int SocketResponsePackage::Encode(CodecStream& s) const {
  return RunSteps([&] { return writeInt32(s, code, 0); },
                  [&] {
                    // The header is kept as encoded entries; write them back as they are.
                    if (const int rc = writeHead(s, CodecType::Map, 1)) return rc;
                    // The entry count goes at tag 0 inside the map head. Each key and value is
                    // then copied as its stored encoded bytes, with no head or tag added.
                    if (const int rc = writeInt32(s, static_cast<int32_t>(header.count()), 0)) return rc;
                    for (uint32_t i = 0; i < header.count(); ++i) {
                      const auto key = header.keys().at(i), value = header.values().at(i);
                      if (const int rc = writeBuf(s, key.data(), static_cast<uint32_t>(key.size()))) return rc;
                      if (const int rc = writeBuf(s, value.data(), static_cast<uint32_t>(value.size()))) return rc;
                    }
                    return kCodecOk;
                  },
                  [&] { return WriteBytes(s, body, 2); },
                  [&] { return message.size() ? WriteText(s, message, 3) : kCodecOk; });
}

int SocketResponsePackage::Decode(CodecStream& s) {
  return RunSteps([&] { return readInt32(s, code, 0, true); }, [&] { return readMap(s, header, 1, true); },
                  [&] { return readByteList(s, body, 2, true); },
                  [&] { return readString(s, message, 3, false); });
}

// The fields are first encoded into a separate stream so that their total length is known before
// the length prefix is written.
int ResponseEnvelope::Encode(CodecStream& s) const {
  CodecStream fields;
  const int rc = RunSteps(
      [&] { return writeShort(fields, number1, 1); }, [&] { return writeChar(fields, number2, 2); },
      [&] { return writeInt32(fields, number3, 3); }, [&] { return writeInt32(fields, number4, 4); },
      [&] { return WriteText(fields, text5, 5); }, [&] { return WriteText(fields, text6, 6); },
      [&] { return WriteBytes(fields, data, 7); }, [&] { return writeInt32(fields, number8, 8); },
      [&] { return writeMap(fields, map9, 9); }, [&] { return writeMap(fields, map10, 10); });
  if (rc) return rc;
  // The length counts its own four bytes and is written big-endian. For example, 100 bytes of
  // fields give 104, written as 00 00 00 68.
  const uint32_t total = fields.length() + 4;
  const uint8_t length[4] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  if (const int written = writeBuf(s, length, 4)) return written;
  return writeBuf(s, fields.data(), fields.length());
}

int ResponseEnvelope::Decode(CodecStream& s) {
  // At least the four length bytes must be present before they can be skipped.
  if (s.remaining() < 4) {
    s.SetError("buffer overflow when peekBuf, over %u.", s.length());
    return kCodecDecodeError;
  }
  s.cursor += 4;  // the length is not needed: the fields end with the buffer
  return RunSteps(
      [&] { return readShort(s, number1, 1, true); }, [&] { return readChar(s, number2, 2, false); },
      [&] { return readInt32(s, number3, 3, false); }, [&] { return readInt32(s, number4, 4, true); },
      [&] { return readString(s, text5, 5, true); }, [&] { return readString(s, text6, 6, true); },
      [&] { return readByteList(s, data, 7, true); }, [&] { return readInt32(s, number8, 8, false); },
      [&] { return readMap(s, map9, 9, false); }, [&] { return readMap(s, map10, 10, false); });
}

int ResponsePackage::Encode(CodecStream& s) const {
  return RunSteps([&] { return writeInt32(s, result, 0); }, [&] { return WriteText(s, text1, 1); },
                  [&] { return writeInt64(s, number2, 2); }, [&] { return WriteText(s, text3, 3); });
}

int ResponsePackage::Decode(CodecStream& s) {
  return RunSteps([&] { return readInt32(s, result, 0, true); }, [&] { return readString(s, text1, 1, true); },
                  [&] { return readInt64(s, number2, 2, true); },
                  [&] { return readString(s, text3, 3, true); });
}

size_t EscapeReportValue(const char* source, size_t length, char* destination, size_t capacity) {
  // With no room even for the terminating NUL, nothing is written.
  if (capacity == 0) return 0;
  size_t out = 0;
  for (size_t i = 0; i < length && source[i] != '\0'; ++i) {
    const char* replacement = nullptr;
    switch (source[i]) {
      case '&': replacement = "%26"; break;
      case '+': replacement = "%2B"; break;
      case '=': replacement = "%3D"; break;
      case '|': replacement = "%7C"; break;
      case '\r':
      case '\n': replacement = " "; break;
      default: break;
    }
    const size_t n = replacement ? std::strlen(replacement) : 1;
    // A replacement is written whole or not at all, and the last byte of capacity is kept for the
    // NUL. For example, "a&b" with capacity 4 writes "a", stops at the '&' (1 + 3 > 3) and returns
    // 1.
    if (out + n > capacity - 1) break;
    if (replacement) {
      std::memcpy(destination + out, replacement, n);
    } else {
      destination[out] = source[i];
    }
    out += n;
  }
  // The loop keeps out at most capacity - 1, so the NUL always fits.
  destination[out] = '\0';
  return out;
}

bool NeedsReportEscape(std::string_view value) {
  // One look-up per byte: a report's values are tested whole, on the caller's thread.
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> table{};
    // NUL is marked because the escaper stops there; a value holding one is changed by being cut
    // short.
    for (const unsigned char c : {'&', '+', '=', '|', '\r', '\n', '\0'}) table[c] = true;
    return table;
  }();
  for (const char c : value) {
    if (kEscaped[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

std::string EscapeReportValue(std::string_view value) {
  // Each byte becomes at most three, so 3 x size + 1 always suffices. For example, "a|b" gets a
  // 10-byte buffer, the call returns 5 and the string shrinks to "a%7Cb".
  std::string out(value.size() * 3 + 1, '\0');
  out.resize(EscapeReportValue(value.data(), value.size(), out.data(), out.size()));
  return out;
}

int64_t GetEventTime(const EventParams& params) {
  const auto it = params.find("event_time");
  if (it == params.end()) return NowMilliseconds();
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading blanks, takes a sign and stops at the first non-digit, so "123abc" gives
  // 123. errno is cleared first so that ERANGE can only come from this call.
  const long long value = std::strtoll(text, &end, 10);
  // No digits at all, such as "" or "-", and values beyond long long both fall back to the current
  // time.
  if (end == text || errno == ERANGE) return NowMilliseconds();
  return value;
}

std::optional<RequestPackage> BuildEventRecord(std::string_view app_key, const std::string& event_code,
                                               const EventParams& params) {
  EventRecord event;
  if (AssignText(event.event_code, event_code)) return std::nullopt;
  event.event_time = GetEventTime(params);
  // Every parameter costs its text and at most a dozen bytes of heads and lengths.
  uint64_t estimate = 64 + event_code.size() + 12 * uint64_t{params.size()};
  for (const auto& [key, value] : params) estimate += key.size() + value.size();
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  // The pointer borrows the caller's map. Because event is local to this call, the pointer never
  // outlives params.
  event.unescaped_params = &params;
  CodecStream encoded;
  encoded.buffer.Reserve(static_cast<uint32_t>(std::min(estimate, kLimit)));
  // The encoded event becomes the package's single nested record, events[0].
  if (writeStruct(encoded, event)) return std::nullopt;

  std::optional<RequestPackage> request(std::in_place);
  // The app key is held to the same length limit as the event code; any failed assignment or
  // append yields nothing.
  if (AssignText(request->app_key, app_key) || request->sdk_version.Assign(kSdkVersion) ||
      request->platform.Assign(kSdkPlatform) || request->events.Append(encoded.buffer.view()))
    return std::nullopt;
  return request;
}

bool FramePacket(const CodecStream& packet, std::string& frame) {
  // A longer packet would wrap the 16-bit length; the server could not find its end.
  if (packet.length() > kMaxFramedPacketLength) return false;
  // The length counts its two bytes and the trailing CR LF. For example, a 1000-byte packet gives
  // total 1004 = 0x03EC, written as 0x03 then 0xEC; the longest allowed packet gives exactly
  // 0xFFFF.
  const uint32_t total = packet.length() + 4;
  frame.clear();
  frame.reserve(total);
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame.append(reinterpret_cast<const char*>(packet.data()), packet.length());
  frame += "\r\n";
  return true;
}

bool BuildUploadPacket(std::string_view app_key, const std::string& event_code, const EventParams& params,
                       std::string& body) {
  // Uses the process's payload keys from GetPayloadKeys.
  return BuildUploadPacket(app_key, event_code, params, GetPayloadKeys(), body);
}

bool BuildUploadPacket(std::string_view app_key, const std::string& event_code, const EventParams& params,
                       const PayloadKeys& keys, std::string& body) {
  // An event without a code is refused before any encoding is done.
  if (event_code.empty()) return false;
  const auto request = BuildEventRecord(app_key, event_code, params);
  if (!request) return false;
  CodecStream plain;
  plain.buffer.Reserve(static_cast<uint32_t>(request->events.at(0).size()) + 256);
  if (request->Encode(plain)) return false;
  // The whole plain RequestPackage is encrypted under payload_key; the cipher text is moved into
  // the packet body below.
  auto cipher = EncryptPayload(plain.buffer, keys.payload_key);
  if (!cipher) return false;

  SocketRequestPackage packet;
  // The header pairs are appended in this order; only trk_key varies, carrying the wrapped key.
  const std::pair<std::string_view, std::string_view> header[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},         {"cmd", "request_v2"},
      {"trk_key", keys.wrapped_key}, {"zub_version", "3.0"}, {"TYPE_COMPRESS", "2"},
  };
  for (const auto& [key, value] : header) {
    if (packet.header.Append(key, value)) return false;
  }
  packet.body = std::move(*cipher);
  CodecStream wire;
  // The body, the wrapped key and a few hundred bytes of the other fields, heads and lengths.
  wire.buffer.Reserve(packet.body.size() + static_cast<uint32_t>(keys.wrapped_key.size()) + 256);
  if (packet.Encode(wire)) return false;
  std::string frame;
  if (!FramePacket(wire, frame)) return false;
  // body is replaced only here, so on any earlier failure the caller's body is left as it was.
  body = std::move(frame);
  return true;
}

bool UploadPacketSurelyBuilds(std::string_view app_key, const std::string& event_code, const EventParams& params,
                              const PayloadKeys& keys) {
  // These checks mirror the failure points of building: an empty code, the text length limits, and
  // a payload key of the wrong length.
  if (event_code.empty() || event_code.size() > kMaxStringLength || app_key.size() > kMaxStringLength ||
      keys.payload_key.size() != kPayloadKeyLength)
    return false;
  // The plain packet: a value escaped grows at most threefold, every parameter adds at most a dozen
  // bytes of heads and lengths, the other fields a few hundred.
  uint64_t plain = 512 + app_key.size() + event_code.size() + 12 * uint64_t{params.size()};
  // For example, app key 10, code 5 and one parameter "time"=100 bytes give plain = 512 + 10 + 5 +
  // 12 + 4 + 300 = 843.
  for (const auto& [key, value] : params) plain += key.size() + 3 * uint64_t{value.size()};
  // Deflate adds at most a few bytes per 16 KiB block to what it cannot shrink, gzip 18; then the
  // padding block, the header with the wrapped key, and the frame.
  const uint64_t framed = plain + plain / 1024 + 64 + kAesBlockSize + keys.wrapped_key.size() + 512;
  return framed <= kMaxFramedPacketLength;
}

std::optional<SocketResponsePackage> ParseSocketResponsePackage(const char* bytes, size_t length) {
  // Shorter than its length field and CR LF, there is nothing to decode.
  if (length < 4 || length > kMaxAnswerLength) return std::nullopt;
  CodecStream in;
  // The first two bytes (the length) and the last two are skipped unread. For example, a 100-byte
  // answer decodes bytes 2 to 97, which is 96 bytes. Answers longer than kMaxAnswerLength were
  // already refused.
  if (in.SetInput(bytes + 2, static_cast<uint32_t>(length - 4))) return std::nullopt;
  std::optional<SocketResponsePackage> package(std::in_place);
  package->Decode(in);  // fields that cannot be read keep their defaults
  return package;
}

std::optional<ResponsePackage> DecodeResponsePackage(const CodecBuffer& body, std::string_view payload_key) {
  const auto plain = DecryptPayload(body.data(), body.size(), payload_key);
  if (!plain) return std::nullopt;
  CodecStream envelope_in;
  // The plain bytes must decode as a ResponseEnvelope, whose data field holds a map of byte lists.
  if (envelope_in.SetInput(plain->data(), plain->size())) return std::nullopt;
  ResponseEnvelope envelope;
  if (envelope.Decode(envelope_in)) return std::nullopt;

  CodecStream data_in;
  if (data_in.SetInput(envelope.data.data(), envelope.data.size())) return std::nullopt;
  CodecMap data("list<char>");
  readStringBytesMap(data_in, data);  // the entries before a broken one still count
  std::string_view detail;
  // Find returns 0 when the key is present; without a "detail" entry there is no verdict.
  if (data.Find("detail", detail) != 0) return std::nullopt;

  CodecStream detail_in;
  if (detail_in.SetInput(detail.data(), static_cast<uint32_t>(detail.size()))) return std::nullopt;
  std::optional<ResponsePackage> verdict(std::in_place);
  // The detail bytes are read as a required ResponsePackage; any decode error yields nothing.
  if (readStruct(detail_in, *verdict, true)) return std::nullopt;
  return verdict;
}

AnswerVerdict JudgeAnswer(std::string_view answer, std::string_view payload_key) {
  if (answer.empty()) return AnswerVerdict::Empty;
  const auto outer = ParseSocketResponsePackage(answer.data(), answer.size());
  if (!outer) return AnswerVerdict::Unparseable;
  const auto verdict = DecodeResponsePackage(outer->body, payload_key);
  if (!verdict) return AnswerVerdict::Unparseable;
  // Only a result of exactly -1 rejects; every other result, 0 or another negative number
  // included, counts as accepted.
  return verdict->result == -1 ? AnswerVerdict::Rejected : AnswerVerdict::Accepted;
}

}  // namespace report
