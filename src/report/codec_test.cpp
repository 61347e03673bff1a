/*
 * Tests the tagged binary codec through its public writers and readers. Each case either writes
 * fields into an empty CodecStream or feeds hand-written hex through Input. It then reads the
 * bytes back and checks the value, the result code, the 31-character error text and where the
 * cursor stops. Bytes copies what a stream wrote so it can be re-read from a separate stream.
 * Cases cover integer widths, one- and two-byte heads, strings, maps, lists, byte lists, nested
 * records, skipping unknown fields, depth and length limits, and buffer growth.
 */
#include "report/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace report {
namespace {

// Parses pairs of hex digits and skips single spaces. A trailing lone digit is dropped because the
// loop needs two characters left. An empty string gives no bytes, which the tests use as an input
// with no fields.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<uint8_t> Bytes(const CodecStream& s) { return {s.data(), s.data() + s.length()}; }

// SetInput copies the bytes and rewinds the cursor, so the stream does not depend on the vector
// afterwards. The EXPECT records a failure without stopping the test.
CodecStream Input(const std::vector<uint8_t>& bytes) {
  CodecStream s;
  EXPECT_EQ(s.SetInput(bytes.data(), static_cast<uint32_t>(bytes.size())), kCodecOk);
  return s;
}

CodecStream Input(const std::string& hex) { return Input(Hex(hex)); }

// One field: how to write it, its bytes, and how to read it back as text.
struct GoldenField {
  const char* name;
  std::function<int(CodecStream&)> write;
  std::string hex;  // only a prefix for long values
  std::function<std::string(CodecStream&)> read;
  std::string value;
};

// Reads with the Int64 reader so that a row written as Char, Short or Int32 still reads back. On
// any failure the row yields "error" instead of a number.
std::string ReadInteger(CodecStream& s, uint8_t tag) {
  int64_t v = 99;
  return readInt64(s, v, tag, true) == kCodecOk ? std::to_string(v) : "error";
}

std::string ReadText(CodecStream& s, uint8_t tag) {
  CodecBuffer b;
  return readString(s, b, tag, true) == kCodecOk ? std::string(b.view()) : "error";
}

TEST(Codec, GoldenFieldsEncodeAndDecode) {
  const std::string s255(255, 'x'), s256(256, 'y');
  CodecMap ab;
  ASSERT_EQ(ab.Append("a", "b"), kCodecOk);
  const CodecMap empty_map;
  const uint8_t three[] = {1, 2, 3};
  // A one-byte head puts the tag in the high nibble and the type code in the low one. So 300 at
  // tag 1 is 0x11 (tag 1, Short) followed by 01 2C. Zero is written as the payload-free Zero type:
  // tag 4 gives 4C. Tags of 15 and up use a second byte: char 5 at tag 20 is F0 14 05.
  const std::vector<GoldenField> table = {
      {"zero at tag 4", [](auto& s) { return writeInt32(s, 0, 4); }, "4C", [](auto& s) { return ReadInteger(s, 4); }, "0"},
      {"-1 at tag 0", [](auto& s) { return writeInt32(s, -1, 0); }, "00 FF", [](auto& s) { return ReadInteger(s, 0); }, "-1"},
      {"2 at tag 0", [](auto& s) { return writeInt64(s, 2, 0); }, "00 02", [](auto& s) { return ReadInteger(s, 0); }, "2"},
      {"300 at tag 1", [](auto& s) { return writeInt32(s, 300, 1); }, "11 01 2C", [](auto& s) { return ReadInteger(s, 1); }, "300"},
      {"70000 at tag 2", [](auto& s) { return writeInt64(s, 70000, 2); }, "22 00 01 11 70", [](auto& s) { return ReadInteger(s, 2); }, "70000"},
      {"-32768 at tag 3", [](auto& s) { return writeInt32(s, -32768, 3); }, "31 80 00", [](auto& s) { return ReadInteger(s, 3); }, "-32768"},
      {"1.7e12 at tag 7", [](auto& s) { return writeInt64(s, 1700000000000, 7); }, "73 00 00 01 8B CF E5 68 00",
       [](auto& s) { return ReadInteger(s, 7); }, "1700000000000"},
      {"char 5 at tag 20", [](auto& s) { return writeChar(s, 5, 20); }, "F0 14 05", [](auto& s) { return ReadInteger(s, 20); }, "5"},
      {"tag 14 one byte", [](auto& s) { return writeChar(s, 1, 14); }, "E0 01", [](auto& s) { return ReadInteger(s, 14); }, "1"},
      {"tag 15 two bytes", [](auto& s) { return writeChar(s, 1, 15); }, "F0 0F 01", [](auto& s) { return ReadInteger(s, 15); }, "1"},
      {"true", [](auto& s) { return writeBool(s, true, 8); }, "80 01", [](auto& s) { return ReadInteger(s, 8); }, "1"},
      {"false", [](auto& s) { return writeBool(s, false, 8); }, "8C", [](auto& s) { return ReadInteger(s, 8); }, "0"},
      {"win at tag 10", [](auto& s) { return writeString(s, "win", 10); }, "A6 03 77 69 6E", [](auto& s) { return ReadText(s, 10); }, "win"},
      {"empty string at tag 2", [](auto& s) { return writeString(s, "", 2); }, "26 00", [](auto& s) { return ReadText(s, 2); }, ""},
      {"255 bytes short", [&](auto& s) { return writeString(s, s255, 3); }, "36 FF 78", [](auto& s) { return ReadText(s, 3); }, s255},
      {"256 bytes long", [&](auto& s) { return writeString(s, s256, 3); }, "37 00 00 01 00 79", [](auto& s) { return ReadText(s, 3); }, s256},
      {"map a to b at tag 5", [&](auto& s) { return writeMap(s, ab, 5); }, "58 00 01 06 01 61 16 01 62",
       [](auto& s) {
         CodecMap m;
         if (readStringMap(s, m, 5, true) || m.count() != 1) return std::string("error");
         return std::string(m.keys().at(0)) + "=" + std::string(m.values().at(0));
       },
       "a=b"},
      {"empty map at tag 6", [&](auto& s) { return writeMap(s, empty_map, 6); }, "68 0C",
       [](auto& s) {
         CodecMap m;
         return readMap(s, m, 6, true) == kCodecOk ? std::to_string(m.count()) : "error";
       },
       "0"},
      {"bytes 010203 at tag 1", [&](auto& s) { return writeByteList(s, three, 3, 1); }, "1D 00 00 03 01 02 03",
       [](auto& s) {
         CodecBuffer b;
         return readByteList(s, b, 1, true) == kCodecOk ? std::string(b.view()) : "error";
       },
       "\x01\x02\x03"},
      {"empty bytes at tag 6", [&](auto& s) { return writeByteList(s, nullptr, 0, 6); }, "6D 00 0C",
       [](auto& s) {
         // Presetting "old" checks that a present but empty byte list replaces earlier content
         // rather than appending to it.
         CodecBuffer b;
         b.Assign("old");
         return readByteList(s, b, 6, true) == kCodecOk ? std::string(b.view()) : "error";
       },
       ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    CodecStream out;
    ASSERT_EQ(row.write(out), kCodecOk);
    const auto expected = Hex(row.hex);
    const auto written = Bytes(out);
    ASSERT_GE(written.size(), expected.size());
    // Only the expected prefix is compared, so rows for 255- and 256-byte strings need not spell
    // out every byte.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + static_cast<long>(expected.size())), expected);
    CodecStream in = Input(written);
    EXPECT_EQ(row.read(in), row.value);
    // A reader must stop exactly past its field, because the next read in a record starts from the
    // cursor.
    EXPECT_EQ(in.cursor, in.length());
  }
}

// A Zero head reads as any integer, and a Char widens with its sign: 0x80 becomes -128. A reader
// refuses a type wider than its own, and a string is never read as a number.
TEST(Codec, NarrowerFormsAreReadByWiderReadersOnly) {
  int8_t c = 7;
  int16_t sh = 7;
  int32_t i = 7;
  auto zero = Input("0C");
  EXPECT_EQ(readChar(zero, c, 0, true), kCodecOk);
  EXPECT_EQ(c, 0);
  auto negative_char = Input("00 80");
  EXPECT_EQ(readInt32(negative_char, i, 0, true), kCodecOk);
  EXPECT_EQ(i, -128);
  auto a_short = Input("01 01 2C");
  EXPECT_EQ(readChar(a_short, c, 0, true), kCodecDecodeError);
  // The error text is cut to 31 characters, so the tag number itself is lost here.
  EXPECT_STREQ(a_short.error, "read 'Char' type mismatch, tag:");
  auto an_int = Input("02 00 01 11 70");
  EXPECT_EQ(readShort(an_int, sh, 0, true), kCodecDecodeError);
  auto a_string = Input("06 00");
  EXPECT_EQ(readInt32(a_string, i, 0, true), kCodecDecodeError);
}

TEST(Codec, AbsentFieldsAreOptionalOrRequired) {
  // Tag 3 holds 9; tags 1 and 5 are absent.
  for (const char* hex : {"30 09", ""}) {
    SCOPED_TRACE(hex);
    int32_t value = 42;
    auto optional = Input(hex);
    EXPECT_EQ(readInt32(optional, value, 1, false), kCodecOk);
    EXPECT_EQ(value, 42);
    auto required = Input(hex);
    EXPECT_EQ(readInt32(required, value, 1, true), kCodecDecodeError);
    EXPECT_STREQ(required.error, "require field not exist, tag: 1");
  }
  // A wanted tag beyond every field present is also an absence. Reading it as optional succeeds
  // and leaves the value alone.
  auto behind = Input("30 09");
  int32_t value = 42;
  EXPECT_EQ(readInt32(behind, value, 5, false), kCodecOk);
  EXPECT_EQ(value, 42);
}

// Reaching 60 4D (Char 77 at tag 6) needs a skip over every payload kind. That includes a record
// nested in a record, each ending at its own 0B close head.
TEST(Codec, SkipsUnknownFieldsOfEveryKindToTheWantedOne) {
  // tag 0 struct { tag 0 map {1:"x"}, tag 1 struct {} }, tag 1 list [7, "s"], tag 2 bytes, tag 3
  // double, tag 4 long string "ab", tag 5 float, then tag 6 = 77.
  auto s = Input(
      "0A 08 00 01 00 01 16 01 78 1A 0B 0B"
      " 19 00 02 00 07 06 01 73"
      " 2D 00 00 02 AA BB"
      " 35 00 00 00 00 00 00 00 00"
      " 47 00 00 00 02 61 62"
      " 54 00 00 00 00"
      " 60 4D");
  int32_t value = 0;
  EXPECT_EQ(readInt32(s, value, 6, true), kCodecOk);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(s.cursor, s.length());
}

TEST(Codec, RejectsLengthsAndCountsBeyondTheInput) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<int(CodecStream&)> read;
    const char* error;  // expected error text (cut to 31 characters)
  };
  CodecBuffer text;
  CodecMap map;
  CodecArray list;
  // 07 06 40 00 01 claims 0x06400001 bytes, one more than kMaxStringLength. 80 00 00 00 is
  // negative as a signed Int32. The huge counts claim 2147483647 entries with only a couple of
  // bytes left.
  const std::vector<Case> cases = {
      {"string over 100 MiB", "07 06 40 00 01",
       [&](auto& s) { return readString(s, text, 0, true); }, "invalid string size, tag: 0, si"},
      {"negative long string", "07 80 00 00 00", [&](auto& s) { return readString(s, text, 0, true); },
       "invalid string size, tag: 0, si"},
      {"string past the end", "07 00 00 10 00 61", [&](auto& s) { return readString(s, text, 0, true); },
       "buffer overflow when peekBuf, o"},
      {"truncated int", "03 00 00", [&](auto& s) {
         int64_t v;
         return readInt64(s, v, 0, true);
       },
       "buffer overflow when peekBuf, o"},
      {"huge map count", "08 02 7F FF FF FF 06 00", [&](auto& s) { return readMap(s, map, 0, true); },
       "invalid map, tag: 0, size: 2147"},
      {"negative map count", "08 00 FF", [&](auto& s) { return readMap(s, map, 0, true); },
       "invalid map, tag: 0, size: -1"},
      {"huge list count", "09 02 7F FF FF FF", [&](auto& s) { return readList(s, list, 0, true); },
       "invalid size, tag: 0, type: 9, "},
      {"byte list past the end", "0D 00 02 7F FF FF FF 01", [&](auto& s) { return readByteList(s, text, 0, true); },
       "buffer overflow when peekBuf, o"},
      {"byte list inner head", "0D 01 00", [&](auto& s) { return readByteList(s, text, 0, true); },
       "type mismatch, tag: 0, type: 13"},
      {"invalid type while skipping", "0E 10 05", [&](auto& s) {
         int32_t v;
         return readInt32(s, v, 1, true);
       },
       "require field not exist, tag: 1"},
      {"unclosed struct", "0A 00 01", [&](auto& s) {
         uint32_t end;
         // Starts just past the StructOpen head, so the body runs out before any StructClose is
         // found.
         s.cursor = 1;
         return skipToStructEnd(s, 0, &end);
       },
       "buffer overflow when peekBuf, o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Input(c.hex);
    EXPECT_EQ(c.read(s), kCodecDecodeError);
    EXPECT_STREQ(s.error, c.error);
    // Even after a failure the cursor never lies beyond the input.
    EXPECT_LE(s.cursor, s.length());
  }
}

TEST(Codec, NestingDepthIsBounded) {
  // A list holding a list holding a list ... deeper than any record we send.
  std::vector<uint8_t> bytes;
  // Each 19 00 01 is a list at tag 1 whose count is Char 1, so 500 levels nest one inside another.
  // 1C is the innermost element, a Zero at tag 1.
  for (int i = 0; i < 500; ++i) {
    bytes.push_back(0x19);  // list at tag 1
    bytes.push_back(0x00);  // count 1
    bytes.push_back(0x01);
  }
  bytes.push_back(0x1C);
  bytes.push_back(0x2C);  // the wanted tag 2 after it
  auto s = Input(bytes);
  int32_t value = 5;
  // The depth limit stops the skip before tag 2 is reached, so the required read fails.
  EXPECT_EQ(readInt32(s, value, 2, true), kCodecDecodeError);
  std::vector<uint8_t> structs(100000, 0x0A);  // deeply nested records
  auto t = Input(structs);
  EXPECT_EQ(skipToTag(t, 1), kCodecDecodeError);
  // 100000 StructOpen heads are refused at depth 65, one past kMaxNestingDepth.
  EXPECT_STREQ(t.error, "nesting too deep, depth: 65");
}

// A two-field record for the nested-record tests. Decode's final check passes only if readStruct
// hands it just the record body, so these tests also fix where that body ends.
class Pair : public CodecRecord {
 public:
  const char* TypeName() const override { return "test.Pair"; }
  int Encode(CodecStream& s) const override {
    if (const int rc = writeInt32(s, number, 0)) return rc;
    return writeString(s, text.view(), 1);
  }
  int Decode(CodecStream& s) override {
    if (const int rc = readInt32(s, number, 0, true)) return rc;
    if (const int rc = readString(s, text, 1, true)) return rc;
    return s.remaining() == 0 ? kCodecOk : kCodecDecodeError;  // the body ends with the record
  }
  int32_t number = 0;
  CodecBuffer text;
};

TEST(Codec, NestedRecordsRoundTripAndEndAtTheirCloseHead) {
  Pair inner;
  inner.number = 1234;
  inner.text.Assign("hi");
  CodecStream out;
  ASSERT_EQ(writeStruct(out, inner), kCodecOk);
  // StructOpen at tag 0 comes first, then 1234 as Short 04 D2 at tag 0 and "hi" at tag 1, then 0B,
  // the StructClose at tag 0.
  EXPECT_EQ(Bytes(out), Hex("0A 01 04 D2 16 02 68 69 0B"));
  auto in = Input(Bytes(out));
  Pair back;
  EXPECT_EQ(readStruct(in, back, true), kCodecOk);
  EXPECT_EQ(back.number, 1234);
  EXPECT_EQ(back.text.view(), "hi");

  // A closing head in its two-byte form (tag 15) is not part of the body.
  auto closed = Input("0A 00 05 16 01 7A FB 0F");
  Pair ok;
  EXPECT_EQ(readStruct(closed, ok, true), kCodecOk);
  EXPECT_EQ(ok.text.view(), "z");
}

TEST(Codec, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Shifting a random value right by 0 to 63 bits covers every width from Char to Int64, both
    // signs included.
    const int shift = static_cast<int>(rng() % 64);
    const auto value = static_cast<int64_t>(rng()) >> shift;
    const auto tag = static_cast<uint8_t>(rng() % 256);
    // Lengths up to 599 cross the 255-byte boundary between ShortString and LongString. The random
    // bytes may include NUL.
    std::string text(rng() % 600, '\0');
    for (auto& ch : text) ch = static_cast<char>(rng());
    CodecStream out;
    ASSERT_EQ(writeInt64(out, value, 0), kCodecOk);
    // Tag 0 is moved to 1 so the string never shares the integer's tag and the tags stay
    // ascending.
    ASSERT_EQ(writeString(out, text, tag == 0 ? 1 : tag), kCodecOk);
    auto in = Input(Bytes(out));
    int64_t v = 0;
    CodecBuffer t;
    ASSERT_EQ(readInt64(in, v, 0, true), kCodecOk);
    ASSERT_EQ(readString(in, t, tag == 0 ? 1 : tag, true), kCodecOk);
    ASSERT_EQ(v, value);
    ASSERT_EQ(t.view(), text);
    ASSERT_EQ(in.cursor, in.length());
  }
}

TEST(Codec, MapsAndListsRoundTripInInsertionOrder) {
  CodecMap map;
  // Keys are added in descending order with unequal value sizes, then k3 again, to show that
  // neither writer nor reader sorts or merges entries.
  for (int i = 9; i >= 0; --i) ASSERT_EQ(map.Append("k" + std::to_string(i), std::string(i * 40, 'v')), kCodecOk);
  ASSERT_EQ(map.Append("k3", "second"), kCodecOk);
  CodecStream out;
  ASSERT_EQ(writeMap(out, map, 2), kCodecOk);
  CodecArray list("string");
  for (int i = 0; i < 3; ++i) {
    CodecStream element;
    ASSERT_EQ(writeString(element, std::to_string(i), 0), kCodecOk);
    ASSERT_EQ(list.Append(element.buffer.view()), kCodecOk);
  }
  ASSERT_EQ(writeList(out, list, 3), kCodecOk);

  auto in = Input(Bytes(out));
  CodecMap back;
  ASSERT_EQ(readStringMap(in, back, 2, true), kCodecOk);
  ASSERT_EQ(back.count(), map.count());
  for (uint32_t i = 0; i < map.count(); ++i) {
    EXPECT_EQ(back.keys().at(i), map.keys().at(i));
    EXPECT_EQ(back.values().at(i), map.values().at(i));
  }
  std::string_view found;
  EXPECT_EQ(back.Find("k3", found), 0);
  // Find returns the first k3 entry, added at i = 3, whose value is 3 × 40 = 120 'v's, not
  // "second".
  EXPECT_EQ(found, std::string(120, 'v'));
  EXPECT_EQ(back.Find("nope", found), -1);
  CodecArray elements;
  ASSERT_EQ(readList(in, elements, 3, true), kCodecOk);
  ASSERT_EQ(elements.count(), 3u);
  // List elements come back as whole encoded fields: head 06 (ShortString, tag 0), length 01, then
  // "2".
  EXPECT_EQ(elements.at(2), "\x06\x01"
                            "2");
}

TEST(Codec, StringBytesMapKeepsEntriesBeforeABrokenOne) {
  // {"a": 01, "detail": <truncated>}
  auto s = Input("08 00 02 06 01 61 1D 00 00 01 01 06 06 64 65 74 61 69 6C 1D 00 00 09 01");
  CodecMap map("list<char>");
  EXPECT_EQ(readStringBytesMap(s, map), kCodecDecodeError);
  ASSERT_EQ(map.count(), 1u);
  EXPECT_EQ(map.keys().at(0), "a");
  // With no map at tag 0 the field is optional, so an empty input succeeds.
  auto absent = Input("");
  EXPECT_EQ(readStringBytesMap(absent, map), kCodecOk);
}

TEST(Codec, BufferKeepsATrailingNulAndGrows) {
  CodecBuffer b;
  EXPECT_EQ(b.size(), 0u);
  // Before any allocation the capacity counts only the shared trailing NUL.
  EXPECT_EQ(b.capacity(), 1u);
  EXPECT_EQ(b.data()[0], 0);
  ASSERT_EQ(b.Append("abc", 3), kCodecOk);
  EXPECT_EQ(b.capacity(), 64u);  // a first block, doubled from then on
  EXPECT_EQ(b.data()[3], 0);
  ASSERT_EQ(b.Reserve(100), kCodecOk);
  // Reserve(100) gives exactly 101 bytes, the extra one for the NUL after the content.
  EXPECT_EQ(b.capacity(), 101u);
  EXPECT_EQ(b.view(), "abc");
  // A null source with a nonzero length goes through the growing path and is refused there, even
  // when the capacity is sufficient.
  EXPECT_EQ(b.Append(nullptr, 1), kCodecBadArgument);
}

}  // namespace
}  // namespace report
