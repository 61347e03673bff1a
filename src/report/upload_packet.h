// The records of one upload and of the server's answer, the steps that turn an event into framed
// bytes on the wire, and the steps that turn an answer back into a verdict.
#pragma once

#include "report/codec.h"
#include "report/payload_crypto.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace report {

using EventParams = std::map<std::string, std::string>;

inline constexpr char kSdkVersion[] = "1.1.2.3";
inline constexpr char kSdkPlatform[] = "win";
// The frame's 16-bit length counts the packet and its four framing bytes.
inline constexpr uint32_t kMaxFramedPacketLength = 0xFFFF - 4;
// The longest answer taken from the server; a longer one fails the upload.
inline constexpr uint32_t kMaxAnswerLength = 1u << 20;

class EventRecord : public CodecRecord {
 public:
  const char* TypeName() const override { return "event.EventRecord"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  CodecBuffer unused0, unused1, unused2;
  CodecBuffer event_code;          // tag 3, required
  int32_t unused4 = 0;
  CodecMap params{"string"};       // tag 5: key unchanged, value escaped
  // When set, tag 5 is written from these instead, each value escaped as it is written: an event's
  // parameters go into the packet without a copy of their own. Not owned.
  const EventParams* unescaped_params = nullptr;
  CodecBuffer unused6;             // tag 6, always an empty byte list
  int64_t event_time = 0;          // tag 7, ms since 1970, required
  bool flag8 = true;
  int16_t number9 = 1;
  CodecBuffer unused10;
};

class RequestPackage : public CodecRecord {
 public:
  const char* TypeName() const override { return "common.RequestPackage"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  int32_t protocol = 2;                      // tag 0
  CodecBuffer app_key;                       // tag 1
  CodecBuffer unused2;
  CodecBuffer sdk_version;                   // tag 3
  CodecArray events{"event.EventRecord"};    // tag 4, nested records
  CodecBuffer unused5;
  CodecMap unused6{"string"};
  CodecBuffer unused7, unused8, unused9;
  CodecBuffer platform;                      // tag 10
};

class SocketRequestPackage : public CodecRecord {
 public:
  const char* TypeName() const override { return "common.SocketRequestPackage"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  CodecMap header{"string"};  // tag 0
  CodecBuffer body;           // tag 1: the encrypted RequestPackage
};

class SocketResponsePackage : public CodecRecord {
 public:
  const char* TypeName() const override { return "common.SocketResponsePackage"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  int32_t code = 0;            // tag 0
  CodecMap header{"string"};   // tag 1, entries kept encoded
  CodecBuffer body;            // tag 2: the encrypted ResponseEnvelope
  CodecBuffer message;         // tag 3, written only when not empty
};

// The plain content of the answer's body: a 4-byte big-endian length, then the fields.
class ResponseEnvelope : public CodecRecord {
 public:
  const char* TypeName() const override { return "common.ResponseEnvelope"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  int16_t number1 = 0;        // required
  int8_t number2 = 0;
  int32_t number3 = 0;
  int32_t number4 = 0;        // required
  CodecBuffer text5, text6;   // required
  CodecBuffer data;           // tag 7, required: map at tag 0 of string to byte list
  int32_t number8 = 0;
  CodecMap map9{"string"}, map10{"string"};
};

class ResponsePackage : public CodecRecord {
 public:
  const char* TypeName() const override { return "common.ResponsePackage"; }
  int Encode(CodecStream& out) const override;
  int Decode(CodecStream& in) override;

  int32_t result = 0;  // tag 0: -1 rejects the upload
  CodecBuffer text1;
  int64_t number2 = 0;
  CodecBuffer text3;
};

// Copies `source` into `destination` with & + = | as %26 %2B %3D %7C and CR or LF as a blank,
// ending at the first NUL. Writes at most capacity - 1 bytes and a NUL; room for 3 x length + 1
// always suffices. Returns the escaped length.
size_t EscapeReportValue(const char* source, size_t length, char* destination, size_t capacity);
std::string EscapeReportValue(std::string_view value);
// Whether EscapeReportValue changes `value`: a character it replaces, or a NUL it ends at.
bool NeedsReportEscape(std::string_view value);

// "event_time" as a signed decimal when it begins with one and fits, else the current time (ms).
int64_t GetEventTime(const EventParams& params);

// The request record holding the event as its one nested record; nothing on failure.
std::optional<RequestPackage> BuildEventRecord(std::string_view app_key, const std::string& event_code,
                                               const EventParams& params);

// The 16-bit length (packet + 4), the packet, CR LF. False for a packet the length cannot hold.
bool FramePacket(const CodecStream& packet, std::string& frame);

// The framed upload packet of one event under the process's payload keys.
bool BuildUploadPacket(std::string_view app_key, const std::string& event_code, const EventParams& params,
                       std::string& body);
bool BuildUploadPacket(std::string_view app_key, const std::string& event_code, const EventParams& params,
                       const PayloadKeys& keys, std::string& body);
// Whether BuildUploadPacket surely succeeds for the event (short of memory failing), from its sizes
// alone: its plain packet with every value escaped threefold, grown by deflate's worst case, fits the
// frame. False says nothing: only building the packet tells.
bool UploadPacketSurelyBuilds(std::string_view app_key, const std::string& event_code, const EventParams& params,
                              const PayloadKeys& keys);

// The answer's outer record, framing stripped; fields that cannot be read keep their defaults.
// Nothing for an answer shorter than its framing.
std::optional<SocketResponsePackage> ParseSocketResponsePackage(const char* bytes, size_t length);
// Decrypts and decodes the answer's body down to the verdict record; nothing on any failure.
std::optional<ResponsePackage> DecodeResponsePackage(const CodecBuffer& body, std::string_view payload_key);

enum class AnswerVerdict {
  Empty,        // no proof of delivery: a failed attempt
  Unparseable,  // no proof of delivery: a failed attempt
  Accepted,
  Rejected,     // the server's result was -1
};
AnswerVerdict JudgeAnswer(std::string_view answer, std::string_view payload_key);
inline bool IsAccepted(AnswerVerdict v) { return v == AnswerVerdict::Accepted; }

}  // namespace report
