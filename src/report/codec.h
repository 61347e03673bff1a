// The SDK's tagged binary encoding: every field is a head (type code and tag) and a payload;
// numbers are big-endian in the narrowest width that holds them; the fields of a record come in
// ascending tag order so a reader can skip what it does not know.
//
// Plain structures and free functions returning integer codes; nothing here throws or keeps
// global state. Every length or count read from the input is checked against the bytes left
// before anything is allocated, so any input is safe to decode.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace report {

// Result codes of every codec operation.
inline constexpr int kCodecOk = 0;
inline constexpr int kCodecDecodeError = -3;  // the text is in the stream's error area
inline constexpr int kCodecBadArgument = -5;  // missing object, negative length, memory exhausted
inline constexpr int kCodecFieldAbsent = -6;  // optional field absent (readers turn it into 0)

enum class CodecType : uint8_t {
  Char = 0,
  Short = 1,
  Int32 = 2,
  Int64 = 3,
  Float = 4,
  Double = 5,
  ShortString = 6,
  LongString = 7,
  Map = 8,
  List = 9,
  StructOpen = 10,
  StructClose = 11,
  Zero = 12,
  ByteList = 13,
};

// A LongString longer than this is refused.
inline constexpr uint32_t kMaxStringLength = 104857600;
// Records, maps and lists nested deeper than this are refused while decoding.
inline constexpr int kMaxNestingDepth = 64;

// A growable byte buffer whose content is always followed by one NUL byte.
class CodecBuffer {
 public:
  // Empty without an allocation: a packet holds dozens of fields that stay empty.
  CodecBuffer() = default;
  ~CodecBuffer();
  CodecBuffer(CodecBuffer&& other) noexcept;
  CodecBuffer& operator=(CodecBuffer&& other) noexcept;
  CodecBuffer(const CodecBuffer&) = delete;
  CodecBuffer& operator=(const CodecBuffer&) = delete;

  const uint8_t* data() const;
  uint8_t* mutable_data() { return bytes_; }
  uint32_t size() const { return length_; }
  // An empty buffer that never allocated ends in a shared NUL: its one byte.
  uint32_t capacity() const { return bytes_ ? capacity_ : 1; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), length_}; }

  // Capacity at least n + 1, content kept: for a buffer whose final size is known roughly, grown
  // once instead of doubling up to it. 0, or kCodecBadArgument.
  int Reserve(uint32_t n);
  // Replaces the content with a copy. 0, or kCodecBadArgument.
  int Assign(const void* bytes, uint32_t length);
  int Assign(std::string_view text) { return Assign(text.data(), static_cast<uint32_t>(text.size())); }
  // Appends a copy, growing to twice (length + n) when the capacity is short. Inline: a record is
  // written as hundreds of appends of a few bytes, most of which fit.
  int Append(const void* bytes, uint32_t length) {
    if (uint64_t{length_} + length >= capacity_ || !bytes) return AppendGrowing(bytes, length);
    std::memcpy(bytes_ + length_, bytes, length);
    length_ += length;
    bytes_[length_] = 0;
    return kCodecOk;
  }
  // Drops the last n bytes (n at most the length).
  void Truncate(uint32_t length);

 private:
  int Grow(uint64_t needed_length);
  int AppendGrowing(const void* bytes, uint32_t length);

  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// A sequence of byte strings of one element type, kept in one byte store with an offset table.
class CodecArray {
 public:
  explicit CodecArray(const char* type_name = "string") : type_name_(type_name) {}

  const char* type_name() const { return type_name_; }
  uint32_t count() const { return count_; }
  std::string_view at(uint32_t i) const;

  int Append(const void* bytes, uint32_t length);
  int Append(std::string_view bytes) { return Append(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  void PopBack();
  // Room for `count` elements of `bytes` in all, content kept: grown once instead of doubling up to
  // it. 0, or kCodecBadArgument.
  int Reserve(uint32_t count, uint32_t bytes);

 private:
  uint32_t EndOffset(uint32_t i) const;

  const char* type_name_;
  uint32_t count_ = 0;
  CodecBuffer offsets_;  // the end offset of every element, native uint32
  CodecBuffer store_;
};

// Keys (type "string") and values of equal count, in the order they were added; no sorting, no
// merging of equal keys.
class CodecMap {
 public:
  explicit CodecMap(const char* value_type_name = "string") : values_(value_type_name) {}

  const CodecArray& keys() const { return keys_; }
  const CodecArray& values() const { return values_; }
  uint32_t count() const { return keys_.count(); }

  int Append(std::string_view key, std::string_view value);
  // Room for `count` entries whose keys and values take `key_bytes` and `value_bytes`: a hint, as
  // CodecArray::Reserve. 0, or kCodecBadArgument.
  int Reserve(uint32_t count, uint32_t key_bytes, uint32_t value_bytes);
  // The value of the first entry whose key equals `key`; -1 when there is none.
  int Find(std::string_view key, std::string_view& value) const;

 private:
  CodecArray keys_{"string"};
  CodecArray values_;
};

// What every writer and reader works on: the bytes written or to be read, the read cursor, the
// last error text and the head most recently read or written.
struct CodecStream {
  CodecBuffer buffer;
  uint32_t cursor = 0;
  char error[32] = {};
  CodecType head_type = CodecType::Char;
  uint8_t head_tag = 0;

  // Copies the bytes in and rewinds the cursor. kCodecBadArgument on a null pointer with bytes.
  int SetInput(const void* bytes, uint32_t length);
  const uint8_t* data() const { return buffer.data(); }
  uint32_t length() const { return buffer.size(); }
  uint32_t remaining() const { return cursor < buffer.size() ? buffer.size() - cursor : 0; }
  // Formats into the 32-byte error area, cut to 31 characters.
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The common face of every record: a type name and an encoder and decoder over its fields.
class CodecRecord {
 public:
  virtual ~CodecRecord() = default;
  virtual const char* TypeName() const = 0;
  virtual int Encode(CodecStream& out) const = 0;
  virtual int Decode(CodecStream& in) = 0;
};

// Writers: each appends one field with the given tag. The two every field goes through are inline.
inline int writeBuf(CodecStream& s, const void* bytes, uint32_t length) { return s.buffer.Append(bytes, length); }
inline int writeHead(CodecStream& s, CodecType type, uint8_t tag) {
  s.head_type = type;
  s.head_tag = tag;
  const uint8_t code = static_cast<uint8_t>(type) & 0x0F;
  if (tag < 15) {
    const uint8_t head = static_cast<uint8_t>(tag << 4) | code;
    return writeBuf(s, &head, 1);
  }
  const uint8_t head[2] = {static_cast<uint8_t>(0xF0 | code), tag};
  return writeBuf(s, head, 2);
}
int writeChar(CodecStream& s, int8_t value, uint8_t tag);
int writeBool(CodecStream& s, bool value, uint8_t tag);
int writeShort(CodecStream& s, int16_t value, uint8_t tag);
int writeInt32(CodecStream& s, int32_t value, uint8_t tag);
int writeInt64(CodecStream& s, int64_t value, uint8_t tag);
int writeString(CodecStream& s, const void* bytes, uint32_t length, uint8_t tag);
int writeString(CodecStream& s, std::string_view text, uint8_t tag);
int writeByteList(CodecStream& s, const void* bytes, uint32_t length, uint8_t tag);
// A map of strings: keys as strings at tag 0, values as strings at tag 1.
int writeMap(CodecStream& s, const CodecMap& map, uint8_t tag);
// The head and count of a map of `count` entries at `tag`, then `write_entries()` (which writes them):
// what every map shares, whatever holds its entries.
template <class WriteEntries>
int writeMapOf(CodecStream& s, size_t count, uint8_t tag, WriteEntries&& write_entries) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kCodecBadArgument;
  if (const int rc = writeHead(s, CodecType::Map, tag)) return rc;
  if (const int rc = writeInt32(s, static_cast<int32_t>(count), 0)) return rc;
  return write_entries();
}
// A map of strings to byte lists (the answer's data block).
int writeStringBytesMap(CodecStream& s, const CodecMap& map, uint8_t tag);
// A list whose elements are already whole encoded fields.
int writeList(CodecStream& s, const CodecArray& elements, uint8_t tag);
// The record as a nested record at tag 0: StructOpen, its fields, StructClose; encoded in place (a
// failure leaves what was written, for the caller to drop with the stream).
int writeStruct(CodecStream& s, const CodecRecord& record);

// Readers: each locates its tag, checks the type, stores the value and moves the cursor. An absent
// optional field gives 0 and leaves the destination unchanged; an absent required one gives -3.
int readChar(CodecStream& s, int8_t& value, uint8_t tag, bool required);
int readShort(CodecStream& s, int16_t& value, uint8_t tag, bool required);
int readInt32(CodecStream& s, int32_t& value, uint8_t tag, bool required);
int readInt64(CodecStream& s, int64_t& value, uint8_t tag, bool required);
int readString(CodecStream& s, CodecBuffer& value, uint8_t tag, bool required);
// Keys and values kept as whole encoded fields (head included), whatever their types.
int readMap(CodecStream& s, CodecMap& map, uint8_t tag, bool required);
// A map of strings to strings, stored as decoded text.
int readStringMap(CodecStream& s, CodecMap& map, uint8_t tag, bool required);
// The map at tag 0 (optional) of strings to byte lists, stored as decoded text and bytes. Stops at
// the first entry that cannot be read, keeping the entries before it.
int readStringBytesMap(CodecStream& s, CodecMap& map);
// Elements kept as whole encoded fields (head included).
int readList(CodecStream& s, CodecArray& elements, uint8_t tag, bool required);
int readByteList(CodecStream& s, CodecBuffer& value, uint8_t tag, bool required);
// A nested record at tag 0, decoded by the record's decoder.
int readStruct(CodecStream& s, CodecRecord& record, bool required);

// Helpers the readers are built from.
int readHead(CodecStream& s, CodecType& type, uint8_t& tag, uint32_t& head_length);
int peekBuf(CodecStream& s, void* destination, uint32_t length, uint32_t offset);
int skipToTag(CodecStream& s, uint8_t tag);
int skipField(CodecStream& s, CodecType type, int depth = 0);
int skipToStructEnd(CodecStream& s, int depth = 0, uint32_t* close_head_position = nullptr);

}  // namespace report
