/*
 * Counts sends and receives per (from, to, msg_id) in two mutex-guarded maps that stop growing at
 * kMaxStatKeys and fold any further key into one shared entry. The counts persist as a JSON array
 * of [key, counts] pairs in a registry string. Saving first reads the stored array, merges it into
 * the live maps under the same bound, then writes the whole map back; loading skips any element
 * whose key or counts fail their range checks. Mean receive delays are combined by MergedAverage,
 * which computes the floored weighted mean in 128-bit arithmetic.
 */
#include "ipc/ipc_stats.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/registry.h"
#include "base/text.h"
#include "ipc/ipc_packet.h"

namespace ipc {
namespace {

using nlohmann::json;
// 128-bit unsigned arithmetic, a GCC and Clang extension, for sums and products of two 64-bit
// counts.
__extension__ typedef unsigned __int128 Wide;

// Starts from the FNV-1a 64-bit offset basis and multiplies by its prime after xoring in each
// byte, lowest byte first, so the result does not depend on the machine's byte order.
std::uint64_t Fnv1a(std::int32_t field) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  const auto bits = static_cast<std::uint32_t>(field);
  for (int i = 0; i < 4; ++i) {
    hash ^= (bits >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

json KeyJson(const IpcStatKey& key) {
  // The overflow key has no fields of its own in the stored form; KeyFrom maps the string back to
  // it.
  if (key == kOtherStatKey) return "other";
  return json{{"from", key.from}, {"to", key.to}, {"msg_id", key.msg_id}};
}

// A stored whole number within T; anything else (a fraction, 1e20, -3 for a count) throws.
template <class T>
T Checked(const json& j) {
  // Floats never pass, even whole ones: 1e20 and 1.5 both reach the throw.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    // A negative value for an unsigned T fails here; 2147483648 for int32 is unsigned and fails
    // the branch above.
    if (std::in_range<T>(v)) return static_cast<T>(v);
  }
  throw std::out_of_range("stored value out of range");
}

IpcStatKey KeyFrom(const json& j) {
  if (j == "other") return kOtherStatKey;
  return IpcStatKey{Checked<std::int32_t>(j.at("from")), Checked<std::int32_t>(j.at("to")),
                    Checked<std::int32_t>(j.at("msg_id"))};
}

// The entry of `key`, or of the "other" key once the map is full.
template <class Map>
typename Map::mapped_type& Slot(Map& map, const IpcStatKey& key) {
  // 255 real keys bring the map to one below the bound. From then on an unseen key lands in the
  // overflow entry, which becomes the 256th, while keys already present keep counting.
  if (map.size() >= kMaxStatKeys - 1 && !map.contains(key)) return map[kOtherStatKey];
  return map[key];
}

// The stored array's [key, value] pairs; none when the text is not such an array.
template <class Map, class ReadValue>
Map LoadMap(const std::wstring& root, const wchar_t* value_name, ReadValue read_value) {
  // Without a root nothing was ever stored.
  if (root.empty()) return {};
  // The default is not JSON, so an absent value fails to parse and yields an empty map.
  const std::wstring text = base::RegGetString(base::HKEY_CURRENT_USER, root, value_name, L"DEFAULT_VALUE");
  try {
    const json stored = ParseMessageText(base::WideToUtf8(text));
    if (!stored.is_array()) return {};
    Map map;
    for (const json& element : stored) {
      try {
        // For a duplicate key the first element is kept, since emplace does not overwrite.
        map.emplace(KeyFrom(element.at(0)), read_value(element.at(1)));
      } catch (const std::exception&) {
        // An element out of range is left out; the others are kept.
      }
    }
    return map;
  } catch (const json::exception&) {
    // Text that is not JSON drops the whole stored value.
    return {};
  }
}

// Writes the whole map as a compact array that replaces the stored value; false when the root is
// empty or the write fails.
template <class Map, class WriteValue>
bool StoreMap(const std::wstring& root, const wchar_t* value_name, const Map& map, WriteValue write_value) {
  if (root.empty()) return false;
  json array = json::array();
  for (const auto& [key, value] : map) array.push_back(json::array({KeyJson(key), write_value(value)}));
  return base::RegSetString(base::HKEY_CURRENT_USER, root, value_name, base::Utf8ToWide(array.dump()));
}

SendStat ReadSend(const json& j) {
  const SendStat stat{Checked<std::uint64_t>(j.at("total")), Checked<std::uint64_t>(j.at("success"))};
  // A stored element with more successes than tries is treated as out of range and skipped.
  if (stat.success > stat.total) throw std::out_of_range("more written than tried");
  return stat;
}

RecvStat ReadRecv(const json& j) {
  const auto avg = Checked<std::int64_t>(j.at("avg_cost"));
  // A negative stored mean is clamped to 0; the element is kept.
  return {Checked<std::uint64_t>(j.at("total")), avg < 0 ? 0 : static_cast<std::uint64_t>(avg)};
}

}  // namespace

std::size_t IpcStatKeyHash::operator()(const IpcStatKey& key) const {
  // Each field is hashed alone and the three are xored, so keys with their fields swapped hash
  // alike.
  return static_cast<std::size_t>(Fnv1a(key.from) ^ Fnv1a(key.to) ^ Fnv1a(key.msg_id));
}

std::uint64_t MergedAverage(std::uint64_t n, std::uint64_t a, std::uint64_t m, std::uint64_t b) {
  const Wide count = static_cast<Wide>(n) + m;
  // With no samples on either side the mean is 0.
  if (count == 0) return 0;
  // (n*a + m*b) / count as a plus or minus the share of the difference, so that no product sum
  // passes 128 bits; the floor of the exact quotient either way.
  if (b >= a) return a + static_cast<std::uint64_t>(static_cast<Wide>(m) * (b - a) / count);
  // For b below a, a share is subtracted. Example n=3, a=10, m=1, b=1: down is 9 and count is 4.
  const Wide down = static_cast<Wide>(m) * (a - b);
  // Rounding the share up keeps the result a floor: 10 - ceil(9/4) = 7, the floor of 31/4, where
  // rounding down would give 8. For b at or above a, n=1, a=2, m=3, b=10 gives 2 + 24/4 = 8.
  return a - static_cast<std::uint64_t>((down + count - 1) / count);
}

// Every try is counted, and success only when the packet was written.
void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool written) {
  std::lock_guard lock(send_mutex_);
  SendStat& stat = Slot(send_, key);
  ++stat.total;
  if (written) ++stat.success;
}

void IpcQualityMonitor::CountRecv(const IpcStatKey& key, std::int64_t delay_us) {
  const std::uint64_t delay = delay_us < 0 ? 0 : static_cast<std::uint64_t>(delay_us);
  std::lock_guard lock(recv_mutex_);
  RecvStat& stat = Slot(recv_, key);
  // Folds the new sample into the running mean before the total grows, so n is the count so far.
  stat.avg_cost = MergedAverage(stat.total, stat.avg_cost, 1, delay);
  ++stat.total;
}

SendStatMap IpcQualityMonitor::LoadSendStats() const {
  return LoadMap<SendStatMap>(registry_root_, kSendStatsValue, ReadSend);
}

RecvStatMap IpcQualityMonitor::LoadRecvStats() const {
  return LoadMap<RecvStatMap>(registry_root_, kRecvStatsValue, ReadRecv);
}

bool IpcQualityMonitor::SaveSendStats() {
  // The registry is read before the mutex is taken, so counting threads are not held up by the
  // read.
  const SendStatMap stored = LoadSendStats();
  std::lock_guard lock(send_mutex_);
  // Stored entries go through Slot too, so merging never pushes the map past the bound.
  for (const auto& [key, s] : stored) {
    SendStat& p = Slot(send_, key);
    p.total += s.total;
    p.success += s.success;
  }
  return StoreMap(registry_root_, kSendStatsValue, send_, [](const SendStat& v) {
    return json{{"total", v.total}, {"success", v.success}};
  });
}

bool IpcQualityMonitor::SaveRecvStats() {
  const RecvStatMap stored = LoadRecvStats();
  std::lock_guard lock(recv_mutex_);
  for (const auto& [key, s] : stored) {
    RecvStat& p = Slot(recv_, key);
    // The means are merged using the old total, before the totals are added.
    p.avg_cost = MergedAverage(p.total, p.avg_cost, s.total, s.avg_cost);
    p.total += s.total;
  }
  return StoreMap(registry_root_, kRecvStatsValue, recv_, [](const RecvStat& v) {
    // avg_cost is written as a signed number; ReadRecv reads it back through
    // Checked<std::int64_t>.
    return json{{"total", v.total}, {"avg_cost", static_cast<std::int64_t>(v.avg_cost)}};
  });
}

SendStatMap IpcQualityMonitor::SendStatsForTesting() const {
  // A copy taken under the lock, so a test can inspect it while other threads count.
  std::lock_guard lock(send_mutex_);
  return send_;
}

RecvStatMap IpcQualityMonitor::RecvStatsForTesting() const {
  std::lock_guard lock(recv_mutex_);
  return recv_;
}

}  // namespace ipc
