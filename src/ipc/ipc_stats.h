// Delivery statistics of the packet layer: per (from, to, msg_id), the sends tried and written and
// the packets received with their mean delay. They accumulate across runs in two registry values
// under the product's root in HKCU, merged and written back at shut-down.
#pragma once

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ipc {

struct IpcStatKey {
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

// The 64-bit FNV-1a hash of each field's four little-endian bytes, the three combined by xor.
struct IpcStatKeyHash {
  std::size_t operator()(const IpcStatKey& key) const;
};

struct SendStat {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
};

struct RecvStat {
  std::uint64_t total = 0;
  std::uint64_t avg_cost = 0;  // microseconds
};

using SendStatMap = std::unordered_map<IpcStatKey, SendStat, IpcStatKeyHash>;
using RecvStatMap = std::unordered_map<IpcStatKey, RecvStat, IpcStatKeyHash>;

// Keys come from peers' packets, so each map keeps at most this many; the counts of any further key
// go to kOtherStatKey, stored as the key "other".
inline constexpr std::size_t kMaxStatKeys = 256;
inline constexpr IpcStatKey kOtherStatKey{INT32_MIN, INT32_MIN, INT32_MIN};

inline constexpr wchar_t kSendStatsValue[] = L"ipc_send_analysis";
inline constexpr wchar_t kRecvStatsValue[] = L"ipc_recv_analysis";

class IpcQualityMonitor {
 public:
  // `registry_root` is the product's root key under HKCU; with an empty one nothing is stored.
  explicit IpcQualityMonitor(std::wstring registry_root) : registry_root_(std::move(registry_root)) {}

  void CountSend(const IpcStatKey& key, bool written);
  // A delay below 0 (a sender clock ahead of ours) counts as 0.
  void CountRecv(const IpcStatKey& key, std::int64_t delay_us);

  // The stored maps; empty when absent or unreadable. An element whose key or counts are not whole
  // numbers in their range is skipped. The stored value stays until a save overwrites it, so a
  // failed save loses nothing.
  SendStatMap LoadSendStats() const;
  RecvStatMap LoadRecvStats() const;
  // Merge the stored counts into this process's and write the result back; false when the write
  // failed.
  bool SaveSendStats();
  bool SaveRecvStats();

  SendStatMap SendStatsForTesting() const;
  RecvStatMap RecvStatsForTesting() const;

 private:
  std::wstring registry_root_;
  mutable std::mutex send_mutex_;
  SendStatMap send_;
  mutable std::mutex recv_mutex_;
  RecvStatMap recv_;
};

// The mean of `n` samples averaging `a` and `m` samples averaging `b`, without overflow.
std::uint64_t MergedAverage(std::uint64_t n, std::uint64_t a, std::uint64_t m, std::uint64_t b);

}  // namespace ipc
