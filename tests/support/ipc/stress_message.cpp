/*
 * Builds and checks stress messages: MakeStressMessage fills the payload from a generator seeded
 * by sender and sequence, then heads it with a checksum of that payload, which CheckStressMessage
 * recomputes. StressSize picks each length, and the latency helpers keep a monotonic stamp in a
 * message's first 8 bytes.
 */
#include "tests/support/ipc/stress_message.h"

#include <time.h>

#include <cstring>

namespace ipc::testing {
namespace {

uint32_t Checksum(const uint8_t* data, size_t size) {
  // Xor each byte in, then multiply; an empty payload hashes to the starting value.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

std::vector<uint8_t> MakeStressMessage(uint32_t sender, uint32_t sequence, size_t size) {
  // Sizes below the header's are raised to it, leaving an empty payload.
  if (size < sizeof(StressHeader)) size = sizeof(StressHeader);
  std::vector<uint8_t> bytes(size);
  uint32_t x = sender * 2654435761u ^ (sequence + 1) * 40503u;
  for (size_t i = sizeof(StressHeader); i < size; ++i) {
    // A linear congruential step whose top byte becomes the payload byte, so the same sender and
    // sequence always give the same bytes.
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  const StressHeader header{sender, sequence, static_cast<uint32_t>(size),
                            Checksum(bytes.data() + sizeof(StressHeader), size - sizeof(StressHeader))};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

bool CheckStressMessage(const uint8_t* data, size_t size, StressHeader& header) {
  // Copying out with memcpy allows any alignment of `data`; the header is filled even when the
  // check then fails.
  if (size < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  return header.size == size &&
         header.checksum == Checksum(data + sizeof header, size - sizeof header);
}

size_t StressSize(uint32_t sender, uint32_t sequence) {
  // E.g. sender 1, sequence 2: pick is 33 % 10 = 3, so a one-slot size of 16 + 14 = 30 bytes.
  const uint32_t pick = (sender * 7 + sequence * 13) % 10;
  if (pick < 5) return 16 + (sequence * 7) % 49;     // one slot
  if (pick < 8) return 65 + (sequence * 97) % 3000;  // a chunk
  if (pick < 9) return 200 + sequence % 600;         // chunk or, when they run out, fragments
  return 20000 + (sequence * 331) % 80000;           // large
}

namespace {
uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

void StampSendTime(uint8_t* data, size_t size) {
  const uint64_t now = MonotonicNanos();
  if (size >= sizeof now) std::memcpy(data, &now, sizeof now);
}

uint64_t NanosSince(const uint8_t* data, size_t size) {
  uint64_t sent = 0;
  if (size < sizeof sent) return 0;
  std::memcpy(&sent, data, sizeof sent);
  return MonotonicNanos() - sent;
}

}  // namespace ipc::testing
