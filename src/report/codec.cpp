/*
 * Encodes and decodes a tagged binary record format. Each field is a head followed by a payload,
 * and the head holds a type in its low nibble and a tag in its high nibble or in a second byte.
 * Integers are written in the narrowest width that holds them and read back into any wider type.
 * Readers find a tag by skipping earlier fields in ascending tag order, record the found head in
 * the stream, then decode the payload at the cursor. CodecBuffer owns a zero-terminated malloc
 * block, CodecArray packs byte strings behind end offsets, CodecMap pairs two arrays, and
 * CodecStream joins a buffer, a cursor and an error message.
 */
#include "report/codec.h"

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace report {
namespace {

// Returned by data() while nothing is allocated, so callers always get a readable, zero-terminated
// pointer.
const uint8_t kEmpty[1] = {0};

// One below UINT32_MAX, so a length plus its terminator byte still fits a uint32_t capacity.
constexpr uint64_t kMaxBufferLength = std::numeric_limits<uint32_t>::max() - 1;

int TypeCode(CodecType t) { return static_cast<int>(t); }

// Writes the low `width` bytes, most significant first; e.g. 0x1234 at width 2 gives {0x12, 0x34}.
void PutBigEndian(uint8_t* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

int64_t GetBigEndianSigned(const uint8_t* in, int width) {
  // Starts from all ones when the top bit is set so the shifts sign-extend; e.g. {0xFF, 0x38}
  // gives 0x...FF38, which is -200.
  uint64_t value = (in[0] & 0x80) ? ~uint64_t{0} : 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
  return static_cast<int64_t>(value);
}

int WriteNumber(CodecStream& s, CodecType type, uint64_t value, int width, uint8_t tag) {
  uint8_t bytes[8];
  PutBigEndian(bytes, value, width);
  if (const int rc = writeHead(s, type, tag)) return rc;
  return writeBuf(s, bytes, static_cast<uint32_t>(width));
}

// Moves the cursor past n bytes, failing when they are not all there.
int Advance(CodecStream& s, uint64_t n) {
  // The compare is done in 64 bits, so a huge n cannot wrap before the check.
  if (n > s.remaining()) {
    s.SetError("buffer overflow when peekBuf, over %u.", s.length());
    return kCodecDecodeError;
  }
  s.cursor += static_cast<uint32_t>(n);
  return kCodecOk;
}

int ConsumeHead(CodecStream& s, CodecType& type, uint8_t& tag) {
  uint32_t head_length = 0;
  // readHead only peeks; the cursor moves here, and the head is kept in the stream for the payload
  // readers and their error messages.
  if (const int rc = readHead(s, type, tag, head_length)) return rc;
  s.cursor += head_length;
  s.head_type = type;
  s.head_tag = tag;
  return kCodecOk;
}

// Finds the tag and consumes its head. kCodecFieldAbsent for an absent optional field.
int Locate(CodecStream& s, uint8_t tag, bool required) {
  // skipToTag stops at the wanted head without consuming it, so the head is consumed below; on
  // failure the cursor may already be past the fields it skipped.
  if (skipToTag(s, tag) != kCodecOk) {
    // For an optional field, any message skipToTag set stays in the stream, but the call reports
    // only absence.
    if (!required) return kCodecFieldAbsent;
    s.SetError("require field not exist, tag: %d", tag);
    return kCodecDecodeError;
  }
  CodecType type;
  uint8_t found;
  return ConsumeHead(s, type, found);
}

// An integer of any width up to `widest` at the cursor's located head.
int ReadIntegerPayload(CodecStream& s, CodecType widest, int64_t& value, const char* mismatch) {
  int width = 0;
  switch (s.head_type) {
    // A Zero head has no payload, and every integer reader accepts it.
    case CodecType::Zero: value = 0; return kCodecOk;
    case CodecType::Char: width = 1; break;
    case CodecType::Short: width = 2; break;
    case CodecType::Int32: width = 4; break;
    case CodecType::Int64: width = 8; break;
    default: break;
  }
  // Types compare by enum value, so this rejects a head wider than `widest` only while the enum
  // lists Char, Short, Int32, Int64 in growing width; e.g. readShort given an Int32 head fails.
  if (width == 0 || s.head_type > widest) {
    s.SetError(mismatch, s.head_tag, TypeCode(s.head_type));
    return kCodecDecodeError;
  }
  uint8_t bytes[8];
  // peekBuf checks that all the bytes are present before the cursor moves.
  if (const int rc = peekBuf(s, bytes, static_cast<uint32_t>(width), 0)) return rc;
  s.cursor += static_cast<uint32_t>(width);
  value = GetBigEndianSigned(bytes, width);
  return kCodecOk;
}

int ReadInteger(CodecStream& s, uint8_t tag, bool required, CodecType widest, const char* mismatch,
                int64_t& value) {
  const int rc = Locate(s, tag, required);
  // Absence is passed up unchanged so ReadIntegerInto can leave the output untouched.
  if (rc == kCodecFieldAbsent) return kCodecFieldAbsent;
  if (rc) return rc;
  return ReadIntegerPayload(s, widest, value, mismatch);
}

// The count of a map, list or byte list: a required number at tag 0.
int ReadCount(CodecStream& s, int32_t& count) { return readInt32(s, count, 0, true); }

int LocateTyped(CodecStream& s, uint8_t tag, bool required, CodecType expected, const char* mismatch) {
  const int rc = Locate(s, tag, required);
  if (rc) return rc;
  // Only the exact type is accepted here, unlike the widening integer reads.
  if (s.head_type != expected) {
    s.SetError(mismatch, tag, TypeCode(s.head_type));
    return kCodecDecodeError;
  }
  return kCodecOk;
}

// An absent optional field becomes success, with the output left as it was.
int ZeroIfAbsent(int rc) { return rc == kCodecFieldAbsent ? kCodecOk : rc; }

// A map's entry count: every entry is at least two one-byte heads.
int ReadMapCount(CodecStream& s, uint8_t tag, int32_t& count) {
  if (const int rc = ReadCount(s, count)) return rc;
  // The 64-bit product cannot overflow; e.g. a count of 10 needs at least 20 bytes left, so with
  // 15 remaining it fails before any entry is read.
  if (count < 0 || static_cast<uint64_t>(count) * 2 > s.remaining()) {
    s.SetError("invalid map, tag: %d, size: %d", tag, count);
    return kCodecDecodeError;
  }
  return kCodecOk;
}

// A list's element count: each element takes at least one byte.
int ReadListCount(CodecStream& s, uint8_t tag, int32_t& count) {
  if (const int rc = ReadCount(s, count)) return rc;
  // Bounding the count by the bytes left stops a forged count from driving the loop far past the
  // data.
  if (count < 0 || static_cast<uint64_t>(count) > s.remaining()) {
    s.SetError("invalid size, tag: %d, type: %d, size: %d", tag, TypeCode(CodecType::List), count);
    return kCodecDecodeError;
  }
  return kCodecOk;
}

// A byte list's length: the head inside it must be a Char's and the count not negative.
int ReadByteListCount(CodecStream& s, uint8_t tag, int32_t& count) {
  CodecType inner;
  uint8_t inner_tag;
  // Mirrors writeByteList: after the ByteList head come a Char head with tag 0, then the length as
  // an integer at tag 0, then the bytes.
  if (const int rc = ConsumeHead(s, inner, inner_tag)) return rc;
  if (inner != CodecType::Char) {
    s.SetError("type mismatch, tag: %d, type: %d, %d", tag, TypeCode(CodecType::ByteList), TypeCode(inner));
    return kCodecDecodeError;
  }
  if (const int rc = ReadCount(s, count)) return rc;
  if (count < 0) {
    s.SetError("invalid size, tag: %d, type: %d, %d, size: %d", tag, TypeCode(CodecType::ByteList),
               TypeCode(inner), count);
    return kCodecDecodeError;
  }
  return kCodecOk;
}

// Consumes one whole field (head and payload) and returns where it began.
int SkipWholeField(CodecStream& s, int depth, std::string_view& field) {
  // The returned view points into the stream's buffer and is valid only until that buffer changes.
  const uint32_t start = s.cursor;
  CodecType type;
  uint8_t tag;
  if (const int rc = ConsumeHead(s, type, tag)) return rc;
  if (const int rc = skipField(s, type, depth)) return rc;
  field = std::string_view(reinterpret_cast<const char*>(s.data()) + start, s.cursor - start);
  return kCodecOk;
}

int WriteStringMap(CodecStream& s, const CodecMap& map, uint8_t tag, bool byte_values) {
  // Each entry has its key at tag 0 and its value at tag 1; byte_values writes the values as byte
  // lists instead of strings.
  return writeMapOf(s, map.count(), tag, [&] {
    for (uint32_t i = 0; i < map.count(); ++i) {
      const auto key = map.keys().at(i);
      const auto value = map.values().at(i);
      if (const int rc = writeString(s, key, 0)) return rc;
      const int rc = byte_values ? writeByteList(s, value.data(), static_cast<uint32_t>(value.size()), 1)
                                 : writeString(s, value, 1);
      if (rc) return rc;
    }
    return kCodecOk;
  });
}

}  // namespace

// ---- CodecBuffer ----

CodecBuffer::~CodecBuffer() { std::free(bytes_); }

CodecBuffer::CodecBuffer(CodecBuffer&& other) noexcept
    : bytes_(other.bytes_), length_(other.length_), capacity_(other.capacity_) {
  // Leaves the source empty, so its destructor has nothing to free.
  other.bytes_ = nullptr;
  other.length_ = other.capacity_ = 0;
}

CodecBuffer& CodecBuffer::operator=(CodecBuffer&& other) noexcept {
  // Self-assignment is skipped, since freeing first would drop the very block being taken.
  if (this != &other) {
    std::free(bytes_);
    bytes_ = other.bytes_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.bytes_ = nullptr;
    other.length_ = other.capacity_ = 0;
  }
  return *this;
}

const uint8_t* CodecBuffer::data() const { return bytes_ ? bytes_ : kEmpty; }

int CodecBuffer::Grow(uint64_t needed_length) {
  // Capacity always counts one extra byte for the terminator, hence needed_length + 1 below.
  if (needed_length > kMaxBufferLength) return kCodecBadArgument;
  if (needed_length + 1 <= capacity_) return kCodecOk;
  // Doubling from a small first block: a record is built from many short appends.
  uint64_t capacity = std::max<uint64_t>(2 * needed_length, 64);
  // E.g. needing 10 bytes gives a capacity of 64, and needing 100 gives 200.
  if (capacity < needed_length + 1) capacity = needed_length + 1;
  // Clamped so the capacity fits uint32_t; the first check ensures this still covers needed_length
  // + 1.
  if (capacity > kMaxBufferLength + 1) capacity = kMaxBufferLength + 1;
  auto* grown = static_cast<uint8_t*>(std::realloc(bytes_, capacity));
  if (!grown) return kCodecBadArgument;
  bytes_ = grown;
  // Terminates the content again after realloc, which matters when the block is new and its bytes
  // are undefined.
  bytes_[length_] = 0;
  capacity_ = static_cast<uint32_t>(capacity);
  return kCodecOk;
}

int CodecBuffer::Reserve(uint32_t n) {
  // Unlike Grow, this allocates exactly n + 1 bytes with no doubling.
  if (uint64_t{n} + 1 <= capacity_) return kCodecOk;
  if (n > kMaxBufferLength) return kCodecBadArgument;
  auto* grown = static_cast<uint8_t*>(std::realloc(bytes_, uint64_t{n} + 1));
  if (!grown) return kCodecBadArgument;
  bytes_ = grown;
  bytes_[length_] = 0;
  capacity_ = n + 1;
  return kCodecOk;
}

int CodecBuffer::Assign(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  length_ = 0;
  // Terminates the old content at once, so the buffer reads as empty even if the append fails.
  if (bytes_) bytes_[0] = 0;
  return Append(bytes, length);
}

int CodecBuffer::AppendGrowing(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  // Summed in 64 bits so length_ + length cannot wrap before Grow rejects it.
  if (const int rc = Grow(uint64_t{length_} + length)) return rc;
  if (length) std::memcpy(bytes_ + length_, bytes, length);
  length_ += length;
  bytes_[length_] = 0;
  return kCodecOk;
}

void CodecBuffer::Truncate(uint32_t length) {
  // Only shrinks; because length_ is then above zero, bytes_ is allocated whenever the terminator
  // is written.
  if (length >= length_) return;
  length_ = length;
  bytes_[length_] = 0;
}

// ---- CodecArray ----

uint32_t CodecArray::EndOffset(uint32_t i) const {
  uint32_t offset;
  // offsets_ is a byte buffer with no alignment promise, so each offset is copied out rather than
  // read through a cast pointer.
  std::memcpy(&offset, offsets_.data() + uint64_t{i} * sizeof offset, sizeof offset);
  return offset;
}

std::string_view CodecArray::at(uint32_t i) const {
  // An out-of-range index gives an empty view, which looks the same as an empty element.
  if (i >= count_) return {};
  // Element i spans from the previous end offset to its own; e.g. after "ab" and "cde" the offsets
  // are {2, 5}, and element 1 covers bytes 2 to 5.
  const uint32_t begin = i == 0 ? 0 : EndOffset(i - 1);
  const uint32_t end = EndOffset(i);
  return {reinterpret_cast<const char*>(store_.data()) + begin, end - begin};
}

int CodecArray::Append(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  if (uint64_t{store_.size()} + length > std::numeric_limits<uint32_t>::max() - 1) return kCodecBadArgument;
  const uint32_t end = store_.size() + length;
  // The offset goes in first and is removed again if the bytes cannot follow, so count_, offsets_
  // and store_ stay in step.
  if (const int rc = offsets_.Append(&end, sizeof end)) return rc;
  if (const int rc = store_.Append(bytes, length)) {
    offsets_.Truncate(offsets_.size() - sizeof end);
    return rc;
  }
  ++count_;
  return kCodecOk;
}

int CodecArray::Reserve(uint32_t count, uint32_t bytes) {
  // Checked before the multiplication, so count * 4 cannot wrap.
  if (count > std::numeric_limits<uint32_t>::max() / sizeof(uint32_t)) return kCodecBadArgument;
  if (const int rc = offsets_.Reserve(count * static_cast<uint32_t>(sizeof(uint32_t)))) return rc;
  return store_.Reserve(bytes);
}

void CodecArray::PopBack() {
  if (count_ == 0) return;
  --count_;
  // Cuts the store back to where the removed element began.
  store_.Truncate(count_ == 0 ? 0 : EndOffset(count_ - 1));
  offsets_.Truncate(count_ * sizeof(uint32_t));
}

// ---- CodecMap ----

int CodecMap::Append(std::string_view key, std::string_view value) {
  // keys_ and values_ must keep equal counts, so a failed value removes the key just added.
  if (key.size() > kMaxBufferLength || value.size() > kMaxBufferLength) return kCodecBadArgument;
  if (const int rc = keys_.Append(key)) return rc;
  if (const int rc = values_.Append(value)) {
    keys_.PopBack();
    return rc;
  }
  return kCodecOk;
}

int CodecMap::Reserve(uint32_t count, uint32_t key_bytes, uint32_t value_bytes) {
  if (const int rc = keys_.Reserve(count, key_bytes)) return rc;
  return values_.Reserve(count, value_bytes);
}

int CodecMap::Find(std::string_view key, std::string_view& value) const {
  // A linear scan in which the first of any duplicate keys wins; it returns 0 when found and -1
  // otherwise, leaving `value` untouched.
  for (uint32_t i = 0; i < keys_.count(); ++i) {
    if (keys_.at(i) == key) {
      value = values_.at(i);
      return 0;
    }
  }
  return -1;
}

// ---- CodecStream ----

int CodecStream::SetInput(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  if (const int rc = buffer.Assign(bytes, length)) return rc;
  // The cursor restarts at zero so reading begins at the first byte of the new input.
  cursor = 0;
  return kCodecOk;
}

void CodecStream::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer messages to fit `error` and always terminates it.
  std::vsnprintf(error, sizeof error, format, args);
  va_end(args);
}

// ---- writers ----

int writeChar(CodecStream& s, int8_t value, uint8_t tag) {
  // Zero is a head with no payload; e.g. writeChar(-3) writes a Char head and then the byte 0xFD.
  if (value == 0) return writeHead(s, CodecType::Zero, tag);
  return WriteNumber(s, CodecType::Char, static_cast<uint8_t>(value), 1, tag);
}

int writeBool(CodecStream& s, bool value, uint8_t tag) { return writeChar(s, value ? 1 : 0, tag); }

int writeShort(CodecStream& s, int16_t value, uint8_t tag) {
  // Each writer hands a value that fits to the next narrower one, so writeInt64(5) ends as a
  // one-byte Char and writeInt32(40000) as a four-byte Int32.
  if (value >= -128 && value <= 127) return writeChar(s, static_cast<int8_t>(value), tag);
  return WriteNumber(s, CodecType::Short, static_cast<uint16_t>(value), 2, tag);
}

int writeInt32(CodecStream& s, int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return writeShort(s, static_cast<int16_t>(value), tag);
  return WriteNumber(s, CodecType::Int32, static_cast<uint32_t>(value), 4, tag);
}

int writeInt64(CodecStream& s, int64_t value, uint8_t tag) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
    return writeInt32(s, static_cast<int32_t>(value), tag);
  return WriteNumber(s, CodecType::Int64, static_cast<uint64_t>(value), 8, tag);
}

int writeString(CodecStream& s, const void* bytes, uint32_t length, uint8_t tag) {
  if (!bytes && length) return kCodecBadArgument;
  // Up to 255 bytes the length is one byte after a ShortString head; longer strings get a
  // LongString head and a four-byte big-endian length.
  if (length <= 255) {
    const uint8_t size = static_cast<uint8_t>(length);
    if (const int rc = writeHead(s, CodecType::ShortString, tag)) return rc;
    if (const int rc = writeBuf(s, &size, 1)) return rc;
  } else {
    // Readers take the four-byte length as signed, so any longer length would read back negative.
    if (length > std::numeric_limits<int32_t>::max()) return kCodecBadArgument;
    if (const int rc = WriteNumber(s, CodecType::LongString, length, 4, tag)) return rc;
  }
  return writeBuf(s, bytes, length);
}

int writeString(CodecStream& s, std::string_view text, uint8_t tag) {
  if (text.size() > std::numeric_limits<int32_t>::max()) return kCodecBadArgument;
  return writeString(s, text.data(), static_cast<uint32_t>(text.size()), tag);
}

int writeByteList(CodecStream& s, const void* bytes, uint32_t length, uint8_t tag) {
  if ((!bytes && length) || length > std::numeric_limits<int32_t>::max()) return kCodecBadArgument;
  if (const int rc = writeHead(s, CodecType::ByteList, tag)) return rc;
  if (const int rc = writeHead(s, CodecType::Char, 0)) return rc;
  if (const int rc = writeInt32(s, static_cast<int32_t>(length), 0)) return rc;
  return writeBuf(s, bytes, length);
}

int writeMap(CodecStream& s, const CodecMap& map, uint8_t tag) { return WriteStringMap(s, map, tag, false); }

int writeStringBytesMap(CodecStream& s, const CodecMap& map, uint8_t tag) {
  return WriteStringMap(s, map, tag, true);
}

int writeList(CodecStream& s, const CodecArray& elements, uint8_t tag) {
  // The elements are already-encoded fields, such as the ones readList collects, and are written
  // as they are after the count.
  if (elements.count() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return kCodecBadArgument;
  if (const int rc = writeHead(s, CodecType::List, tag)) return rc;
  if (const int rc = writeInt32(s, static_cast<int32_t>(elements.count()), 0)) return rc;
  for (uint32_t i = 0; i < elements.count(); ++i) {
    const auto element = elements.at(i);
    if (const int rc = writeBuf(s, element.data(), static_cast<uint32_t>(element.size()))) return rc;
  }
  return kCodecOk;
}

int writeStruct(CodecStream& s, const CodecRecord& record) {
  // The record writes its own fields between an open head and a close head, both at tag 0.
  if (const int rc = writeHead(s, CodecType::StructOpen, 0)) return rc;
  if (const int rc = record.Encode(s)) return rc;
  return writeHead(s, CodecType::StructClose, 0);
}

// ---- helpers ----

int readHead(CodecStream& s, CodecType& type, uint8_t& tag, uint32_t& head_length) {
  uint8_t first;
  if (const int rc = peekBuf(s, &first, 1, 0)) return rc;
  // E.g. 0x12 is type 2, tag 1; a first byte of 0xF0 or more puts the tag in the next byte, so
  // 0xF3 0x20 is type 3, tag 32.
  type = static_cast<CodecType>(first & 0x0F);
  if (first < 0xF0) {
    tag = static_cast<uint8_t>(first >> 4);
    head_length = 1;
    return kCodecOk;
  }
  if (const int rc = peekBuf(s, &tag, 1, 1)) return rc;
  head_length = 2;
  return kCodecOk;
}

int peekBuf(CodecStream& s, void* destination, uint32_t length, uint32_t offset) {
  // The offset is relative to the cursor and nothing moves; the sum is widened so it cannot wrap.
  if (uint64_t{offset} + length > s.remaining()) {
    s.SetError("buffer overflow when peekBuf, over %u.", s.length());
    return kCodecDecodeError;
  }
  if (length) std::memcpy(destination, s.data() + s.cursor + offset, length);
  return kCodecOk;
}

int skipToTag(CodecStream& s, uint8_t tag) {
  for (;;) {
    CodecType type;
    uint8_t found;
    uint32_t head_length;
    if (const int rc = readHead(s, type, found, head_length)) return rc;
    if (found == tag) return kCodecOk;
    // Fields are expected in ascending tag order, so a higher tag or the end of the struct means
    // the wanted tag is absent.
    if (found > tag || type == CodecType::StructClose) {
      s.SetError("tag %d not found", found);
      return kCodecDecodeError;
    }
    // Skipped heads are recorded too, because skipField's count readers use head_tag in their
    // messages.
    s.cursor += head_length;
    s.head_type = type;
    s.head_tag = found;
    if (const int rc = skipField(s, type, 0)) return rc;
  }
}

int skipField(CodecStream& s, CodecType type, int depth) {
  // Bounds the recursion through maps, lists and nested structs.
  if (depth > kMaxNestingDepth) {
    s.SetError("nesting too deep, depth: %d", depth);
    return kCodecDecodeError;
  }
  switch (type) {
    case CodecType::Char: return Advance(s, 1);
    case CodecType::Short: return Advance(s, 2);
    case CodecType::Int32:
    case CodecType::Float: return Advance(s, 4);
    case CodecType::Int64:
    case CodecType::Double: return Advance(s, 8);
    case CodecType::ShortString: {
      uint8_t length;
      if (const int rc = peekBuf(s, &length, 1, 0)) return rc;
      // The length byte is consumed before its payload is skipped.
      s.cursor += 1;
      return Advance(s, length);
    }
    case CodecType::LongString: {
      uint8_t bytes[4];
      if (const int rc = peekBuf(s, bytes, 4, 0)) return rc;
      s.cursor += 4;
      const int64_t length = GetBigEndianSigned(bytes, 4);
      // A negative length, e.g. from the bytes FF FF FF FF, is rejected instead of becoming a huge
      // skip.
      if (length < 0) {
        s.SetError("invalid string size, tag: %d, size: %d", s.head_tag, static_cast<int>(length));
        return kCodecDecodeError;
      }
      return Advance(s, static_cast<uint64_t>(length));
    }
    case CodecType::Map: {
      int32_t count;
      if (const int rc = ReadMapCount(s, s.head_tag, count)) return rc;
      // Each entry is two whole fields, a key then a value; counting in int64 keeps count * 2 from
      // overflowing.
      for (int64_t i = 0; i < int64_t{count} * 2; ++i) {
        std::string_view field;
        if (const int rc = SkipWholeField(s, depth + 1, field)) return rc;
      }
      return kCodecOk;
    }
    case CodecType::List: {
      int32_t count;
      if (const int rc = ReadListCount(s, s.head_tag, count)) return rc;
      for (int32_t i = 0; i < count; ++i) {
        std::string_view field;
        if (const int rc = SkipWholeField(s, depth + 1, field)) return rc;
      }
      return kCodecOk;
    }
    // The open head is already consumed; skipToStructEnd consumes everything up to and including
    // the matching close head.
    case CodecType::StructOpen: return skipToStructEnd(s, depth + 1, nullptr);
    case CodecType::StructClose:
    // Neither type has a payload.
    case CodecType::Zero: return kCodecOk;
    case CodecType::ByteList: {
      int32_t count;
      if (const int rc = ReadByteListCount(s, s.head_tag, count)) return rc;
      return Advance(s, static_cast<uint64_t>(count));
    }
  }
  // Reached for any type code the switch does not list.
  s.SetError("skipField with invalid type, type value:%d.", TypeCode(type));
  return kCodecDecodeError;
}

int skipToStructEnd(CodecStream& s, int depth, uint32_t* close_head_position) {
  // level counts the open structs, starting at 1 for the one whose head the caller consumed.
  int level = 1;
  for (;;) {
    const uint32_t head_position = s.cursor;
    CodecType type;
    uint8_t tag;
    if (const int rc = ConsumeHead(s, type, tag)) return rc;
    if (type == CodecType::StructOpen) {
      // Nesting is checked against depth plus the open levels, the same bound that skipField
      // applies.
      if (depth + ++level > kMaxNestingDepth) {
        s.SetError("nesting too deep, depth: %d", depth + level);
        return kCodecDecodeError;
      }
    } else if (type == CodecType::StructClose) {
      if (--level == 0) {
        // The close head's offset lets readStruct end the body just before it.
        if (close_head_position) *close_head_position = head_position;
        return kCodecOk;
      }
    } else if (const int rc = skipField(s, type, depth + level)) {
      return rc;
    }
  }
}

// ---- readers ----

namespace {
template <class T>
int ReadIntegerInto(CodecStream& s, T& value, uint8_t tag, bool required, CodecType type, const char* mismatch) {
  int64_t v;
  const int rc = ReadInteger(s, tag, required, type, mismatch, v);
  // Only a successful read stores its value; the cast cannot narrow, since a head wider than T's
  // type was already rejected.
  if (rc == kCodecOk) value = static_cast<T>(v);
  return ZeroIfAbsent(rc);
}
}  // namespace

int readChar(CodecStream& s, int8_t& value, uint8_t tag, bool required) {
  return ReadIntegerInto(s, value, tag, required, CodecType::Char, "read 'Char' type mismatch, tag: %d, get type: %d.");
}

int readShort(CodecStream& s, int16_t& value, uint8_t tag, bool required) {
  return ReadIntegerInto(s, value, tag, required, CodecType::Short,
                         "read 'Short' type mismatch, tag: %d, get type: %d.");
}

int readInt32(CodecStream& s, int32_t& value, uint8_t tag, bool required) {
  return ReadIntegerInto(s, value, tag, required, CodecType::Int32,
                         "read 'Int32' type mismatch, tag: %d, get type: %d.");
}

int readInt64(CodecStream& s, int64_t& value, uint8_t tag, bool required) {
  return ReadIntegerInto(s, value, tag, required, CodecType::Int64,
                         "read 'Int64' type mismatch, tag: %d, get type: %d.");
}

int readString(CodecStream& s, CodecBuffer& value, uint8_t tag, bool required) {
  const int located = Locate(s, tag, required);
  if (located) return ZeroIfAbsent(located);
  uint64_t length = 0;
  // A ShortString has a one-byte length; a LongString has a four-byte signed one capped at
  // kMaxStringLength.
  if (s.head_type == CodecType::ShortString) {
    uint8_t size;
    if (const int rc = peekBuf(s, &size, 1, 0)) return rc;
    s.cursor += 1;
    length = size;
  } else if (s.head_type == CodecType::LongString) {
    uint8_t bytes[4];
    if (const int rc = peekBuf(s, bytes, 4, 0)) return rc;
    const int64_t size = GetBigEndianSigned(bytes, 4);
    if (size < 0 || size > int64_t{kMaxStringLength}) {
      s.SetError("invalid string size, tag: %d, size: %d", tag, static_cast<int>(size));
      return kCodecDecodeError;
    }
    // The length bytes are consumed only after the size passes the check.
    s.cursor += 4;
    length = static_cast<uint64_t>(size);
  } else {
    s.SetError("read 'string' type mismatch, tag: %d, get type: %d.", tag, TypeCode(s.head_type));
    return kCodecDecodeError;
  }
  // A length past the end of the data goes through Advance only to set the overflow error and
  // fail, leaving `value` unchanged.
  if (length > s.remaining()) return Advance(s, length);
  // A failed assignment is reported as a bad argument, not as a decode error.
  if (value.Assign(s.data() + s.cursor, static_cast<uint32_t>(length))) return kCodecBadArgument;
  s.cursor += static_cast<uint32_t>(length);
  return kCodecOk;
}

int readMap(CodecStream& s, CodecMap& map, uint8_t tag, bool required) {
  const int located =
      LocateTyped(s, tag, required, CodecType::Map, "read 'map' type mismatch, tag: %d, get type: %d.");
  if (located) return ZeroIfAbsent(located);
  int32_t count;
  if (const int rc = ReadMapCount(s, tag, count)) return rc;
  for (int32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    // Unlike readStringMap, keys and values are kept encoded with their heads and may be of any
    // type.
    if (const int rc = SkipWholeField(s, 1, key)) return rc;
    if (const int rc = SkipWholeField(s, 1, value)) return rc;
    if (map.Append(key, value)) return kCodecBadArgument;
  }
  return kCodecOk;
}

namespace {
// A map whose keys are strings and whose values `read_value` decodes, both stored decoded; stops at
// the first entry that cannot be read, keeping the entries before it.
using ValueReader = int (*)(CodecStream&, CodecBuffer&, uint8_t, bool);
int ReadStringKeyedMap(CodecStream& s, CodecMap& map, uint8_t tag, bool required, ValueReader read_value) {
  const int located =
      LocateTyped(s, tag, required, CodecType::Map, "read 'map' type mismatch, tag: %d, get type: %d.");
  if (located) return ZeroIfAbsent(located);
  int32_t count;
  if (const int rc = ReadMapCount(s, tag, count)) return rc;
  CodecBuffer key, value;
  for (int32_t i = 0; i < count; ++i) {
    // Keys must be strings at tag 0 and values must sit at tag 1 of each entry, as WriteStringMap
    // writes them.
    if (const int rc = readString(s, key, 0, true)) return rc;
    if (const int rc = read_value(s, value, 1, true)) return rc;
    if (map.Append(key.view(), value.view())) return kCodecBadArgument;
  }
  return kCodecOk;
}
}  // namespace

int readStringMap(CodecStream& s, CodecMap& map, uint8_t tag, bool required) {
  return ReadStringKeyedMap(s, map, tag, required, readString);
}

// Always the optional field at tag 0.
int readStringBytesMap(CodecStream& s, CodecMap& map) { return ReadStringKeyedMap(s, map, 0, false, readByteList); }

int readList(CodecStream& s, CodecArray& elements, uint8_t tag, bool required) {
  const int located = LocateTyped(s, tag, required, CodecType::List,
                                  "read 'vector' type mismatch, tag: %d, get type: %d.");
  if (located) return ZeroIfAbsent(located);
  int32_t count;
  if (const int rc = ReadListCount(s, tag, count)) return rc;
  for (int32_t i = 0; i < count; ++i) {
    std::string_view element;
    // Each element is kept encoded with its head, so writeList can write the array back unchanged.
    if (const int rc = SkipWholeField(s, 1, element)) return rc;
    if (elements.Append(element)) return kCodecBadArgument;
  }
  return kCodecOk;
}

int readByteList(CodecStream& s, CodecBuffer& value, uint8_t tag, bool required) {
  const int located = LocateTyped(s, tag, required, CodecType::ByteList, "type mismatch, tag: %d, type: %d");
  if (located) return ZeroIfAbsent(located);
  int32_t count;
  if (const int rc = ReadByteListCount(s, tag, count)) return rc;
  // ReadByteListCount rejected negative counts, so the cast keeps the value.
  if (static_cast<uint32_t>(count) > s.remaining()) return Advance(s, static_cast<uint32_t>(count));
  if (value.Assign(s.data() + s.cursor, static_cast<uint32_t>(count))) return kCodecBadArgument;
  s.cursor += static_cast<uint32_t>(count);
  return kCodecOk;
}

int readStruct(CodecStream& s, CodecRecord& record, bool required) {
  // A struct is always read at tag 0, matching writeStruct.
  const int located = LocateTyped(s, 0, required, CodecType::StructOpen,
                                  "read 'struct' type mismatch, tag: %d, get type: %d.");
  if (located) return ZeroIfAbsent(located);
  const uint32_t body_start = s.cursor;
  uint32_t close_head = 0;
  // Moves the outer cursor past the whole struct, whatever Decode later does with the body.
  if (const int rc = skipToStructEnd(s, 0, &close_head)) return rc;
  CodecStream body;
  // The body is decoded in a stream of its own, so the record sees only its own fields and its
  // reads end at the close head instead of running into the outer data.
  if (body.SetInput(s.data() + body_start, close_head - body_start)) return kCodecBadArgument;
  const int rc = record.Decode(body);
  // Decode errors are copied back so the caller finds the message on the outer stream.
  if (rc) std::memcpy(s.error, body.error, sizeof s.error);
  return rc;
}

}  // namespace report
