#include "ipc/pending_messages.h"

#include <time.h>

#include <algorithm>
#include <cstddef>

#include "ipc/shm_diagnostics.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// How long a partial message waits for its next fragment.
constexpr auto kPartialLifetime = std::chrono::seconds(5);
// What a held message costs besides its bytes (map node, vector, order entry), so that many tiny
// partial messages count too.
constexpr size_t kPartialOverhead = 128;
// What a message's first fragment sets aside for the ones after it (at most its announced size).
constexpr size_t kFirstReserve = 1024;

// Read for every fragment: the kernel's coarse clock (a few milliseconds apart, against a lifetime of
// seconds) costs a fraction of a precise read. The same clock as steady_clock's, on Linux.
Clock::time_point Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                       std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

PendingMessages::Entry* PendingMessages::Find(uint32_t message_id) {
  const auto it = entries_.find(message_id);
  return it == entries_.end() ? nullptr : &it->second;
}

bool PendingMessages::Start(uint32_t message_id, size_t size, const uint8_t* data, size_t n, size_t cap) {
  DropStale();
  // Room for the first kilobyte at once: a message grown fragment by fragment would cost more in
  // reallocations than in the fragments themselves.
  const size_t reserve = std::max(n, std::min(size, kFirstReserve));
  if (!MakeRoom(reserve + kPartialOverhead, cap, std::nullopt)) return false;
  Entry& entry = entries_[message_id];
  entry = Entry{{}, size, Now(), next_order_};
  entry.bytes.reserve(reserve);
  entry.bytes.assign(data, data + n);
  order_.emplace_back(message_id, next_order_++);
  held_ += entry.bytes.capacity() + kPartialOverhead;
  return true;
}

bool PendingMessages::Append(Entry& entry, uint32_t message_id, const uint8_t* data, size_t n, size_t cap) {
  std::vector<uint8_t>& bytes = entry.bytes;
  const size_t had = bytes.capacity();
  size_t grown = had;
  // Doubling up to the announced size, which the caller never lets the bytes pass.
  if (bytes.size() + n > had) grown = std::max(bytes.size() + n, std::min(2 * had, entry.size));
  if (!MakeRoom(grown - had, cap, message_id)) {
    Drop(message_id);
    return false;
  }
  bytes.reserve(grown);
  bytes.insert(bytes.end(), data, data + n);
  entry.touched = Now();
  held_ += bytes.capacity() - had;
  return true;
}

std::vector<uint8_t> PendingMessages::Finish(uint32_t message_id) {
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return {};
  std::vector<uint8_t> bytes = std::move(it->second.bytes);
  held_ -= bytes.capacity() + kPartialOverhead;
  entries_.erase(it);
  return bytes;
}

void PendingMessages::DropStale() {
  const auto now = Now();
  while (!order_.empty()) {
    const auto [id, order] = order_.front();
    const auto it = entries_.find(id);
    // In arrival order; one still flowing stops the sweep, a later one goes at a later sweep.
    if (it != entries_.end() && it->second.order == order && now - it->second.touched < kPartialLifetime) return;
    if (it != entries_.end() && it->second.order == order) Drop(id);
    order_.pop_front();
  }
}

void PendingMessages::Clear() {
  entries_.clear();
  order_.clear();
  held_ = 0;
}

void PendingMessages::Drop(uint32_t message_id) {
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return;
  held_ -= it->second.bytes.capacity() + kPartialOverhead;
  entries_.erase(it);
}

bool PendingMessages::MakeRoom(size_t n, size_t cap, std::optional<uint32_t> keep) {
  while (held_ + n > cap) {
    if (order_.empty()) return false;
    const auto [id, order] = order_.front();
    order_.pop_front();
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.order != order) continue;
    if (keep && id == *keep) return false;
    // One line, not one per message: a peer that floods the cap must not flood the log too.
    if (!cap_reported_) {
      cap_reported_ = true;
      Diag(DiagStream::kOutput, "pending messages reach %td bytes: dropping the oldest\n", static_cast<std::ptrdiff_t>(cap));
    }
    Drop(id);
  }
  return true;
}

}  // namespace ipc
