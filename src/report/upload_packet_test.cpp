/*
 * Tests the report upload path: value escaping, the choice of event time, the encoded event
 * record, the framed and encrypted upload packet, the size limits and the judging of answers.
 * Unpack reads a frame back the way the server does: it checks the two-byte big-endian length and
 * the CR LF trailer, decodes the outer package, decrypts its body with the payload key, then
 * decodes the request and its one event. Several checks compare whole byte strings or fixed field
 * values, so any change to the encoding's order or tags fails here.
 */
#include "report/upload_packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace report {
namespace {

using namespace std::string_view_literals;

const PayloadKeys kKeys{"W" + std::string(170, 'k') + "=", "0123456789ABCDEF"};

// Wall-clock milliseconds since the epoch, the same scale as event_time, so a fallback time can be
// bracketed between two calls.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Upper-case two-digit bytes joined by single spaces. b holds "XX " plus its terminator. The last
// space is dropped, and empty input gives an empty string.
std::string Hex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(UploadPacket, EscapesTheReservedCharactersOfValues) {
  // '=', '&', '+' and '|' become percent escapes, CR and LF each become one space, and an embedded
  // NUL ends the value, so "ab\0cd" yields "ab".
  const std::pair<std::string, std::string> cases[] = {
      {"a=b&c", "a%3Db%26c"},  {"x+y|z", "x%2By%7Cz"}, {"line\r\nbreak", "line  break"},
      {"", ""},                {std::string("ab\0cd", 5), "ab"}, {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    // The second check holds NeedsReportEscape to being true exactly when escaping changes the
    // value; for "" and "plain" it is false.
    EXPECT_EQ(EscapeReportValue(in), out) << in;
    // A value said to need no escape is taken as it is.
    EXPECT_EQ(NeedsReportEscape(in), in != out) << in;
  }
  char small[5];
  // The buffer form stops before the first escape that will not fit with its terminator: "ab%26"
  // plus NUL needs 6 bytes, the buffer has 5, so 2 is returned and "ab" is terminated.
  EXPECT_EQ(EscapeReportValue("ab&cd", 5, small, sizeof small), 2u);  // "%26" does not fit after "ab"
  EXPECT_STREQ(small, "ab");
}

TEST(UploadPacket, EventTimeComesFromTheParameterWhenItIsANumber) {
  // Parsed like a leading integer: spaces before it are skipped, text after it is ignored, and a
  // sign is kept.
  const std::pair<std::string, int64_t> numbers[] = {
      {"1700000000000", 1700000000000}, {"  42abc", 42}, {"-5", -5}};
  for (const auto& [text, value] : numbers) EXPECT_EQ(GetEventTime({{"event_time", text}}), value) << text;
  // Text with no leading number, an empty value, a 20-digit value beyond the int64 range and " x1"
  // all fall back to the current time.
  for (const char* text : {"abc", "", "99999999999999999999", " x1"}) {
    const int64_t before = Now();
    const int64_t t = GetEventTime({{"event_time", text}});
    EXPECT_GE(t, before) << text;
    EXPECT_LE(t, Now()) << text;
  }
  const int64_t before = Now();
  EXPECT_GE(GetEventTime({{"other", "1"}}), before);
}

TEST(UploadPacket, EventRecordOfAnEventWithoutParameters) {
  // Even with no parameters the record holds exactly one event.
  auto request = BuildEventRecord("APPKEY", "e", {});
  ASSERT_TRUE(request);
  ASSERT_EQ(request->events.count(), 1u);
  const auto event = request->events.at(0);
  // From tag 6 on: 6D 00 0C, the time, 80 01, 90 01, A6 00.
  EXPECT_EQ(Hex(event.substr(0, 13)), "0A 06 00 16 00 26 00 36 01 65 4C 58 0C");
  // Bytes 17 to 24 are not compared because they carry the current time; the tail check starts at
  // 25, right after them.
  EXPECT_EQ(Hex(event.substr(13, 4)), "6D 00 0C 73");
  EXPECT_EQ(Hex(event.substr(25)), "80 01 90 01 A6 00 0B");

  auto timed = BuildEventRecord("APPKEY", "e", {{"event_time", "1700000000000"}});
  ASSERT_TRUE(timed);
  // With a fixed event_time, the time's encoded bytes appear between the same neighbours as in the
  // record above.
  EXPECT_NE(Hex(timed->events.at(0)).find("73 00 00 01 8B CF E5 68 00 80 01"), std::string::npos);
}

// Takes a framed upload apart with the payload key, as the server does.
struct Unpacked {
  // The frame's outer package: its header pairs and its encrypted body.
  SocketRequestPackage outer;
  // The request decrypted from the outer body.
  RequestPackage request;
  // The request's single event, decoded from its list element.
  EventRecord event;
};

Unpacked Unpack(const std::string& frame) {
  Unpacked u;
  EXPECT_GE(frame.size(), 4u);
  // The first two bytes count the whole frame, themselves and the CR LF included; a 300-byte frame
  // starts 01 2C.
  const uint32_t length = (uint8_t(frame[0]) << 8) | uint8_t(frame[1]);
  EXPECT_EQ(length, frame.size());
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
  CodecStream wire;
  // Only the bytes between the length prefix and the trailer are decoded, hence size minus 4.
  wire.SetInput(frame.data() + 2, static_cast<uint32_t>(frame.size() - 4));
  EXPECT_EQ(u.outer.Decode(wire), kCodecOk);
  // The cursor must land on the end, so stray bytes after the outer package fail the test.
  EXPECT_EQ(wire.cursor, wire.length());
  const auto plain = DecryptPayload(u.outer.body.data(), u.outer.body.size(), kKeys.payload_key);
  EXPECT_TRUE(plain);
  // When decryption fails, only the outer package is filled and the later field checks fail
  // against empty values.
  if (!plain) return u;
  CodecStream request;
  request.SetInput(plain->data(), plain->size());
  EXPECT_EQ(u.request.Decode(request), kCodecOk);
  EXPECT_EQ(u.request.events.count(), 1u);
  CodecStream event;
  const auto element = u.request.events.at(0);
  event.SetInput(element.data(), static_cast<uint32_t>(element.size()));
  // Each element of the events list is itself an encoded struct, read with its own stream.
  EXPECT_EQ(readStruct(event, u.event, true), kCodecOk);
  return u;
}

TEST(UploadPacket, UploadPacketCarriesTheEventIntact) {
  const EventParams params = {{"event_time", "1700000000123"}, {"k&ey", "a=b&c"}, {"note", "x+y|z\n"}};
  std::string frame;
  ASSERT_TRUE(BuildUploadPacket("APPKEY", "installer_start", params, kKeys, frame));
  const auto u = Unpack(frame);

  // The header order is fixed. A null value marks trk_key, whose value must be the wrapped key.
  const char* header[][2] = {{"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},
                             {"cmd", "request_v2"},  {"trk_key", nullptr},     {"zub_version", "3.0"},
                             {"TYPE_COMPRESS", "2"}};
  ASSERT_EQ(u.outer.header.count(), 7u);
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(u.outer.header.keys().at(i), header[i][0]);
    EXPECT_EQ(u.outer.header.values().at(i), header[i][1] ? header[i][1] : kKeys.wrapped_key);
  }
  EXPECT_EQ(u.request.protocol, 2);
  EXPECT_EQ(u.request.app_key.view(), "APPKEY");
  EXPECT_EQ(u.request.sdk_version.view(), "1.1.2.3");
  EXPECT_EQ(u.request.platform.view(), "win");
  EXPECT_EQ(u.event.event_code.view(), "installer_start");
  EXPECT_EQ(u.event.event_time, 1700000000123);
  ASSERT_EQ(u.event.params.count(), 3u);
  // Values are escaped, and the trailing "\n" of "note" turns into a space.
  EXPECT_EQ(u.event.params.keys().at(1), "k&ey");  // keys are never escaped
  EXPECT_EQ(u.event.params.values().at(1), "a%3Db%26c");
  EXPECT_EQ(u.event.params.values().at(2), "x%2By%7Cz ");
}

TEST(UploadPacket, RefusesWhatCannotBeSent) {
  // The preset text shows whether a refused build touched the output.
  std::string frame = "unchanged";
  EXPECT_FALSE(BuildUploadPacket("APPKEY", "", {}, kKeys, frame));
  PayloadKeys no_key{kKeys.wrapped_key, ""};
  EXPECT_FALSE(BuildUploadPacket("APPKEY", "e", {}, no_key, frame));

  // A packet the 16-bit frame length cannot hold is refused, never wrapped.
  std::mt19937 rng(11);
  // 200000 symbols drawn from 75 values carry about 6.2 bits each, roughly 155 KB, so even
  // compressed the packet cannot fit a 16-bit length.
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>('0' + rng() % 75);
  EXPECT_FALSE(BuildUploadPacket("APPKEY", "e", {{"blob", noise}}, kKeys, frame));
  EXPECT_EQ(frame, "unchanged");

  CodecStream exact;
  // Framing adds 4 bytes, and the frame comes to exactly 0xFFFF, so kMaxFramedPacketLength is
  // 65531.
  ASSERT_EQ(writeBuf(exact, noise.data(), kMaxFramedPacketLength), kCodecOk);
  ASSERT_TRUE(FramePacket(exact, frame));
  EXPECT_EQ(frame.size(), 0xFFFFu);
  EXPECT_EQ(Hex(frame.substr(0, 2)), "FF FF");
  // One more byte makes a 65536-byte frame, which two length bytes cannot express.
  ASSERT_EQ(writeBuf(exact, "x", 1), kCodecOk);
  EXPECT_FALSE(FramePacket(exact, frame));
}

// What the sizes promise, the packet keeps: a request framed later relies on it, and one refused at
// once relies on the rest being decided by building the packet.
TEST(UploadPacket, AnEventThatSurelyBuildsBuilds) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789&+=|\r\n";  // a fifth needs escaping
  // The lengths straddle the point where the size estimate stops promising success.
  for (const size_t length : {0u, 1000u, 5000u, 15000u, 19000u, 20000u, 21000u, 30000u, 70000u}) {
    SCOPED_TRACE(length);
    std::string noise(length, '\0');
    for (auto& c : noise) c = alphabet[rng() % alphabet.size()];
    const EventParams params = {{"event_time", "1700000000000"}, {"noise", noise}};
    std::string frame;
    const bool built = BuildUploadPacket("APPKEY", "e", params, kKeys, frame);
    const bool surely = UploadPacketSurelyBuilds("APPKEY", "e", params, kKeys);
    // Whenever the estimate promises success, the build must succeed; the estimate may still say
    // no to packets that build.
    EXPECT_TRUE(built || !surely);
    EXPECT_TRUE(surely || length > 15000);
  }
  // Refused by what no building changes; a compressible event past the bound is left to building.
  EXPECT_FALSE(UploadPacketSurelyBuilds("APPKEY", "", {}, kKeys));
  EXPECT_FALSE(UploadPacketSurelyBuilds("APPKEY", "e", {}, PayloadKeys{kKeys.wrapped_key, ""}));
  // 100000 copies of one letter compress well, so building succeeds although the estimate
  // declines.
  const EventParams long_but_plain = {{"stack", std::string(100000, 'q')}};
  EXPECT_FALSE(UploadPacketSurelyBuilds("APPKEY", "e", long_but_plain, kKeys));
  std::string frame;
  EXPECT_TRUE(BuildUploadPacket("APPKEY", "e", long_but_plain, kKeys, frame));
}

TEST(UploadPacket, AnswersThatCannotBeReadAreNoDelivery) {
  // An empty answer has its own verdict and is not an acceptance.
  EXPECT_EQ(JudgeAnswer("", kKeys.payload_key), AnswerVerdict::Empty);
  EXPECT_FALSE(IsAccepted(AnswerVerdict::Empty));
  // Too short, a length of 5 over 3 bytes, and a length of 13 over an 11-byte answer are all
  // unparseable.
  for (std::string_view answer : {"x"sv, "\x00\x05\r"sv, "\x00\x0Dgarbage\r\n"sv}) {
    EXPECT_EQ(JudgeAnswer(answer, kKeys.payload_key), AnswerVerdict::Unparseable) << answer;
    EXPECT_FALSE(IsAccepted(JudgeAnswer(answer, kKeys.payload_key)));
  }
  // Three bytes are too few for a response package.
  EXPECT_FALSE(ParseSocketResponsePackage("abc", 3));
}

}  // namespace
}  // namespace report
