// The server's answer: as raw bytes on the wire, and (first byte odd) as the plain envelope
// behind a valid cipher, so the decoders past the decryption see arbitrary bytes too.
#include "fuzz_check.h"
#include "report/upload_packet.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace report;

namespace {

constexpr char kKey[] = "0123456789ABCDEF";

std::string WrapAsAnswer(const uint8_t* data, size_t size) {
  CodecBuffer plain;
  if (plain.Assign(data, static_cast<uint32_t>(size))) return {};
  auto cipher = EncryptPayload(plain, kKey);
  if (!cipher) return {};
  SocketResponsePackage outer;
  outer.body = std::move(*cipher);
  CodecStream wire;
  std::string frame;
  if (outer.Encode(wire) || !FramePacket(wire, frame)) return {};
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wrap = data[0] & 1;
  const std::string answer = wrap ? WrapAsAnswer(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const AnswerVerdict verdict = JudgeAnswer(answer, kKey);
  fuzz::Check(verdict == AnswerVerdict::Empty || verdict == AnswerVerdict::Unparseable ||
              verdict == AnswerVerdict::Accepted || verdict == AnswerVerdict::Rejected);
  if (answer.empty()) fuzz::Check(verdict == AnswerVerdict::Empty);

  const auto outer = ParseSocketResponsePackage(answer.data(), answer.size());
  if (answer.size() < 4) fuzz::Check(!outer);
  if (outer) {
    const auto inner = DecodeResponsePackage(outer->body, kKey);
    fuzz::Check(!inner || (inner->result == -1) == (verdict == AnswerVerdict::Rejected));
  }
  return 0;
}
