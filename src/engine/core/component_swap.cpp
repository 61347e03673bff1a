#include "engine/core/component_swap.h"

#include <exception>
#include <string_view>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace engine {
namespace {

constexpr std::wstring_view kStagedSuffix = L".kestrun-new";
constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kPending = "pending";
constexpr std::uint64_t kMaxRecordBytes = 64 << 10;

std::wstring RecordPath() {
  return platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"component_swaps.txt");
}

// The record: "committed" or "pending" on its first line, then a line per component folder: the
// earlier folder's identity ("-" for none), a tab, the folder.
struct Record {
  bool committed = false;
  std::vector<ComponentSwaps::Entry> entries;
};

std::optional<Record> ReadRecord() {
  const std::optional<std::string> bytes = platform::ReadRegularFileNoFollow(RecordPath(), kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  Record record;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes->size()) {
    std::size_t end = bytes->find('\n', at);
    if (end == std::string::npos) end = bytes->size();
    const std::string line = bytes->substr(at, end - at);
    at = end + 1;
    if (first) {
      record.committed = line == kCommitted;
      first = false;
      continue;
    }
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 >= line.size()) continue;
    ComponentSwaps::Entry entry{base::Utf8ToWide(line.substr(tab + 1)), std::nullopt};
    if (line.compare(0, tab, "-") != 0) {
      try {
        entry.earlier = std::stoull(line.substr(0, tab));
      } catch (const std::exception&) {
        continue;
      }
    }
    record.entries.push_back(std::move(entry));
  }
  return record;
}

// Makes the component's name hold what it held before the run and removes the staged folder. False,
// with the staged folder kept, when the earlier folder is there and cannot be put back.
bool PutBackEntry(const ComponentSwaps::Entry& entry) {
  const std::wstring staged = StagedComponentFolder(entry.folder);
  if (!entry.earlier) {
    // There was none: what is at the name is this run's.
    platform::RemoveAll(entry.folder);
  } else if (platform::EntryIdentity(staged) == entry.earlier) {
    const bool back = platform::PathExists(entry.folder) ? platform::ExchangeWithSibling(entry.folder, staged)
                                                          : platform::RenamePath(staged, entry.folder);
    if (!back) {
      base::Log("the earlier folder {} cannot be put back", base::WideToUtf8(entry.folder));
      return false;
    }
  }
  return platform::RemoveAll(staged);
}

}  // namespace

std::wstring StagedComponentFolder(const std::wstring& folder) { return folder + std::wstring(kStagedSuffix); }

bool ComponentSwaps::Save(bool committed) const {
  std::string bytes(committed ? kCommitted : kPending);
  bytes += '\n';
  for (const Entry& entry : entries_) {
    bytes += entry.earlier ? std::to_string(*entry.earlier) : "-";
    bytes += '\t' + base::WideToUtf8(entry.folder) + '\n';
  }
  return platform::WriteFileBytes(RecordPath(), bytes);
}

bool ComponentSwaps::Begin(const std::wstring& folder, bool keep_earlier) {
  std::optional<std::uint64_t> earlier;
  if (keep_earlier && platform::IsDirectory(folder)) earlier = platform::EntryIdentity(folder);
  entries_.push_back({folder, earlier});
  if (Save(false)) return true;
  entries_.pop_back();
  return false;
}

bool ComponentSwaps::SwapIn(const std::wstring& folder) {
  const std::wstring staged = StagedComponentFolder(folder);
  if (platform::PathExists(folder)) return platform::ExchangeWithSibling(folder, staged);
  return platform::RenamePath(staged, folder);
}

bool ComponentSwaps::Commit() { return entries_.empty() || Save(true); }

void ComponentSwaps::Finish() {
  for (const Entry& entry : entries_) platform::RemoveAll(StagedComponentFolder(entry.folder));
  entries_.clear();
  platform::RemoveFile(RecordPath());
}

void ComponentSwaps::PutBack() {
  bool all = true;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) all = PutBackEntry(*it) && all;
  entries_.clear();
  // What could not be put back is tried again by the next run.
  if (all) platform::RemoveFile(RecordPath());
}

void PutBackLeftComponentSwaps() {
  const std::optional<Record> record = ReadRecord();
  if (!record) return;
  bool all = true;
  for (auto it = record->entries.rbegin(); it != record->entries.rend(); ++it) {
    if (record->committed) {
      all = platform::RemoveAll(StagedComponentFolder(it->folder)) && all;
    } else {
      base::Log("putting back the component folder {} a stopped run left", base::WideToUtf8(it->folder));
      all = PutBackEntry(*it) && all;
    }
  }
  if (all) platform::RemoveFile(RecordPath());
}

}  // namespace engine
