// The report parameters read afresh for every event: versions, installation and virtualization
// state, screen, memory, processor, graphics, probes and the device identifiers. The slow ones are
// cached by their probes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cpuid.h"
#include "report/travik_client.h"

namespace param {

// Fills the map with every getter (an existing key is replaced).
void InitVolatileParams(TravikClient::Getters& getters);
// "q36", "guid", "vync40" and "vync32".
void InitZorbeVyncGuid(TravikClient::Getters& getters);

// The processor's flags as decimal digits: AVX 1, AVX2 10, AES 100, MOVBE 1000.
std::int32_t CpuSpecialInstructions(const platform::CpuidSource& cpu);

}  // namespace param
