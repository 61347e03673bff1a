// Messages of the stress and benchmark runs: each carries its sender, its sequence number and a
// checksum of its bytes, so a receiver can tell a lost, duplicated or corrupted message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipc::testing {

struct StressHeader {
  uint32_t sender;
  uint32_t sequence;
  uint32_t size;
  uint32_t checksum;  // over the bytes after the header
};

// A message of `size` bytes (at least the header's) whose payload follows from sender and sequence.
std::vector<uint8_t> MakeStressMessage(uint32_t sender, uint32_t sequence, size_t size);
// The header of a whole, uncorrupted message; false otherwise.
bool CheckStressMessage(const uint8_t* data, size_t size, StressHeader& header);
// The size of message `sequence` of a sender in a run that mixes slot, chunk and fragment sizes.
size_t StressSize(uint32_t sender, uint32_t sequence);

// Latency runs: the first 8 bytes of a message carry its send time on the monotonic clock.
void StampSendTime(uint8_t* data, size_t size);
uint64_t NanosSince(const uint8_t* data, size_t size);

}  // namespace ipc::testing
