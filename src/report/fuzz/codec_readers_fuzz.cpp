// Every reader, skipper and record decoder on arbitrary bytes. The first byte picks the reader,
// the second its tag and whether the field is required.
#include "fuzz_check.h"
#include "report/upload_packet.h"

#include <cstddef>
#include <cstdint>

using namespace report;

namespace {

int Read(CodecStream& s, uint8_t which, uint8_t tag, bool required) {
  switch (which % 17) {
    case 0: { int8_t v; return readChar(s, v, tag, required); }
    case 1: { int16_t v; return readShort(s, v, tag, required); }
    case 2: { int32_t v; return readInt32(s, v, tag, required); }
    case 3: { int64_t v; return readInt64(s, v, tag, required); }
    case 4: { CodecBuffer b; return readString(s, b, tag, required); }
    case 5: { CodecMap m; return readMap(s, m, tag, required); }
    case 6: { CodecMap m; return readStringMap(s, m, tag, required); }
    case 7: { CodecMap m("list<char>"); return readStringBytesMap(s, m); }
    case 8: { CodecArray a; return readList(s, a, tag, required); }
    case 9: { CodecBuffer b; return readByteList(s, b, tag, required); }
    case 10: { EventRecord r; return readStruct(s, r, required); }
    case 11: { EventRecord r; return r.Decode(s); }
    case 12: { RequestPackage r; return r.Decode(s); }
    case 13: { SocketRequestPackage r; return r.Decode(s); }
    case 14: { SocketResponsePackage r; return r.Decode(s); }
    case 15: { ResponseEnvelope r; return r.Decode(s); }
    default: return skipToTag(s, tag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CodecStream s;
  fuzz::Check(s.SetInput(data + 2, static_cast<uint32_t>(size - 2)) == kCodecOk);
  const uint8_t which = data[0];
  const uint8_t tag = data[1] & 0x7F;
  const bool required = data[1] & 0x80;
  // Several readers in a row, as a record decoder runs them over one stream.
  for (int i = 0; i < 4 && s.cursor < s.length(); ++i) {
    const int rc = Read(s, static_cast<uint8_t>(which + i), tag, required);
    fuzz::CheckCode(rc);
    fuzz::CheckStream(s);
    if (rc != kCodecOk) break;
  }
  return 0;
}
