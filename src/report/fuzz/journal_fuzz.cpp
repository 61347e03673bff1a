// libFuzzer target for the event store's readers of bytes another process (or a kill) may have left,
// the first byte picking one: 'j' a journal file's records, 'c' a stored row's event content (the
// JSON text of its parameters, read as the store reads it). A record holds at least its length,
// priority, time, code length, parameter count and mark: no more events than that allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "report/event_journal.h"
#include "report/fuzz/fuzz_check.h"

namespace {

using report::fuzz::Check;

void Journal(std::string_view bytes) {
  constexpr std::size_t kSmallestRecord = 4 + 4 + 8 + 4 + 4 + 4;
  Check(report::DecodeJournalRecordsForTesting(bytes).size() <= bytes.size() / kSmallestRecord);
}

void EventContent(std::string_view bytes) {
  try {
    base::ParseJsonBounded(bytes).value_or(nullptr).get<report::EventParams>();
  } catch (const nlohmann::json::exception&) {
    // the store drops such a row
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'j': Journal(bytes); break;
    case 'c': EventContent(bytes); break;
    default: break;
  }
  return 0;
}
