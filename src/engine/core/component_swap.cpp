#include "engine/core/component_swap.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/shell_registry/uninstall_entry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win32_error.h"

namespace engine {
namespace {

constexpr std::wstring_view kStagedSuffix = L".kestrun-new";
constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kPending = "pending";
constexpr std::uint64_t kMaxRecordBytes = 64 << 10;

std::wstring RecordPath() {
  return platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"component_swaps.txt");
}

std::wstring RegistryRecordPath() {
  return platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot), L"registry_roots.json");
}

// Room for a put-back's whole bounds: its data as hex, names and the form around them.
constexpr std::uint64_t kMaxRegistryRecordBytes = 4 * platform::kMaxReplacedBytes + (1 << 20);
constexpr int kMaxRegistryDepth = 64;

struct TreeBudget {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  bool Take(std::size_t data_bytes) {
    bytes += data_bytes;
    return ++entries <= platform::kMaxReplacedEntries && bytes <= platform::kMaxReplacedBytes;
  }
};

bool TreeToJson(const base::RegTree& tree, nlohmann::json& out, TreeBudget& budget, int depth) {
  if (depth > kMaxRegistryDepth) return false;
  out = {{"values", nlohmann::json::array()}, {"keys", nlohmann::json::array()}};
  for (const base::RegTree::Value& value : tree.values) {
    if (!budget.Take(value.data.size())) return false;
    out["values"].push_back({{"name", base::WideToUtf8(value.name)}, {"type", value.type}, {"data", base::HexUpper(value.data)}});
  }
  for (const base::RegTree::Key& key : tree.keys) {
    if (!budget.Take(0)) return false;
    nlohmann::json sub;
    if (!TreeToJson(key.tree, sub, budget, depth + 1)) return false;
    out["keys"].push_back({{"name", base::WideToUtf8(key.name)}, {"tree", std::move(sub)}});
  }
  return true;
}

std::optional<std::string> FromHex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Throws nlohmann's exceptions on a record of another form.
bool TreeFromJson(const nlohmann::json& in, base::RegTree& tree, TreeBudget& budget, int depth) {
  if (depth > kMaxRegistryDepth) return false;
  for (const nlohmann::json& value : in.at("values")) {
    std::optional<std::string> data = FromHex(value.at("data").get<std::string>());
    if (!data || !budget.Take(data->size())) return false;
    tree.values.push_back({base::Utf8ToWide(value.at("name").get<std::string>()),
                           base::ReadJsonInteger<platform::DWORD>(value.at("type")), std::move(*data)});
  }
  for (const nlohmann::json& key : in.at("keys")) {
    if (!budget.Take(0)) return false;
    base::RegTree::Key sub{base::Utf8ToWide(key.at("name").get<std::string>()), {}};
    if (!TreeFromJson(key.at("tree"), sub.tree, budget, depth + 1)) return false;
    tree.keys.push_back(std::move(sub));
  }
  return true;
}

// The record: "committed" or "pending" on its first line, then a line per component folder: the
// earlier folder's identity ("-" for none), a tab, the folder as a quoted JSON string, so that no
// character of a folder can end its line or field. A record of the earlier form (the folder as it
// stands, unquoted) is read as it was written: a kill of that installer's run is put back too.
struct Record {
  bool committed = false;
  bool whole = true;  // false when a line cannot be read: nothing of the record is acted on
  std::vector<ComponentSwaps::Entry> entries;
};

std::optional<ComponentSwaps::Entry> ReadEntry(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab + 1 >= line.size()) return std::nullopt;
  const std::string_view identity = line.substr(0, tab);
  const std::string_view folder = line.substr(tab + 1);
  ComponentSwaps::Entry entry;
  if (folder.front() == '"') {
    const std::optional<nlohmann::json> quoted = base::ParseJsonBounded(folder);
    if (!quoted || !quoted->is_string()) return std::nullopt;
    entry.folder = base::Utf8ToWide(quoted->get<std::string>());
  } else {
    entry.folder = base::Utf8ToWide(folder);
  }
  if (identity != "-") {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(identity.data(), identity.data() + identity.size(), value);
    if (error != std::errc() || end != identity.data() + identity.size()) return std::nullopt;
    entry.earlier = value;
  }
  return entry;
}

std::optional<Record> ReadRecord() {
  const std::optional<std::string> bytes = platform::ReadRegularFileNoFollow(RecordPath(), kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  Record record;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes->size()) {
    std::size_t end = bytes->find('\n', at);
    if (end == std::string::npos) end = bytes->size();
    const std::string_view line = std::string_view(*bytes).substr(at, end - at);
    at = end + 1;
    if (first) {
      record.committed = line == kCommitted;
      first = false;
      continue;
    }
    std::optional<ComponentSwaps::Entry> entry = ReadEntry(line);
    if (!entry) {
      record.whole = false;
      break;
    }
    record.entries.push_back(std::move(*entry));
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

// The hives a record names: the product's roots live in the first two, its URL scheme in the last.
const std::pair<base::HKEY, std::string_view> kRecordHives[] = {
    {base::HKEY_LOCAL_MACHINE, "HKLM"}, {base::HKEY_CURRENT_USER, "HKCU"}, {base::HKEY_CLASSES_ROOT, "HKCR"}};

// This instance's root in HKLM or HKCU.
bool IsProductRoot(const RegistryRootCopy& root) {
  return root.hive != base::HKEY_CLASSES_ROOT && !root.path.empty() &&
         root.path == app::MultiInst::Instance().GetPath(0);
}

// The keys the next start may put back: the product's root in either hive, and its uninstall entry
// and URL scheme (in the machine's classes), whichever target the killed run had. Never another path a record names.
bool MayPutBack(const RegistryRootCopy& root) {
  if (IsProductRoot(root)) return true;
  for (const bool engine : {false, true}) {
    for (const auto& [hive, key] : KeptRegistrationKeys(engine)) {
      if (root.hive == hive && root.path == key) return true;
    }
  }
  return false;
}

}  // namespace

std::wstring StagedComponentFolder(const std::wstring& folder) { return folder + std::wstring(kStagedSuffix); }

bool ComponentSwaps::Save(bool committed) const {
  std::string bytes(committed ? kCommitted : kPending);
  bytes += '\n';
  for (const Entry& entry : entries_) {
    bytes += entry.earlier ? std::to_string(*entry.earlier) : "-";
    bytes += "\t\"";
    base::AppendJsonEscaped(bytes, base::WideToUtf8(entry.folder), base::HexCase::kUpper);
    bytes += "\"\n";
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
  // What the exchange publishes is on disk first: a power cut never leaves the name on files the
  // disk never got.
  if (!platform::FlushTree(staged)) return false;
  if (platform::PathExists(folder)) return platform::ExchangeWithSibling(folder, staged);
  return platform::RenamePath(staged, folder);
}

bool ComponentSwaps::Commit() {
  if (entries_.empty()) return true;
  // The exchanges are on disk before the record says they stay.
  for (const Entry& entry : entries_) {
    if (!platform::SyncFolderOf(entry.folder)) return false;
  }
  return Save(true);
}

void ComponentSwaps::Finish() {
  for (const Entry& entry : entries_) platform::RemoveAll(StagedComponentFolder(entry.folder));
  entries_.clear();
  platform::RemoveFile(RecordPath());
}

void ComponentSwaps::MarkPending() {
  if (!entries_.empty()) Save(false);
}

void ComponentSwaps::PutBack() {
  bool all = true;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) all = PutBackEntry(*it) && all;
  entries_.clear();
  // What could not be put back is tried again by the next run.
  if (all) platform::RemoveFile(RecordPath());
}

void PutBackLeftComponentSwaps() {
  // What a kill in the middle of writing the record left beside it.
  platform::RemoveLeftWriteTemporaries(RecordPath());
  const std::optional<Record> record = ReadRecord();
  if (!record) return;
  if (!record->whole) {
    base::Log("the record of the component folders a stopped run left is not whole: removed");
    platform::RemoveFile(RecordPath());
    return;
  }
  bool all = true;
  // A record of the registry roots left beside a committed one: the run was killed before its last
  // write, and what it set aside comes back as after a stop.
  const bool committed = record->committed && !RegistryRootsLeft();
  for (auto it = record->entries.rbegin(); it != record->entries.rend(); ++it) {
    if (committed) {
      all = platform::RemoveAll(StagedComponentFolder(it->folder)) && all;
    } else {
      base::Log("putting back the component folder {} a stopped run left", base::WideToUtf8(it->folder));
      all = PutBackEntry(*it) && all;
    }
  }
  if (all) platform::RemoveFile(RecordPath());
}

std::optional<std::string> RegistryRootsRecord(const std::vector<RegistryRootCopy>& roots) {
  nlohmann::json record = nlohmann::json::array();
  for (const RegistryRootCopy& root : roots) {
    const auto* named = std::find_if(std::begin(kRecordHives), std::end(kRecordHives),
                                     [&](const auto& known) { return known.first == root.hive; });
    if (named == std::end(kRecordHives)) return std::nullopt;
    // A copy that is not whole is never put back: the record leaves that root as it is.
    if (!root.copy.complete) continue;
    nlohmann::json tree;
    TreeBudget budget;
    if (root.copy.existed && !TreeToJson(root.copy.tree, tree, budget, 0)) return std::nullopt;
    record.push_back({{"hive", named->second},
                      {"path", base::WideToUtf8(root.path)},
                      {"existed", root.copy.existed},
                      {"tree", std::move(tree)}});
  }
  std::string bytes = record.dump();
  if (bytes.size() > kMaxRegistryRecordBytes) return std::nullopt;
  return bytes;
}

std::optional<std::vector<RegistryRootCopy>> ParseRegistryRootsRecord(std::string_view bytes) {
  if (bytes.size() > kMaxRegistryRecordBytes) return std::nullopt;
  base::JsonLimits limits;
  limits.max_bytes = kMaxRegistryRecordBytes;
  limits.max_depth = 4 * (kMaxRegistryDepth + 2);
  const std::optional<nlohmann::json> parsed = base::ParseJsonBounded(bytes, limits);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& record = *parsed;
  std::vector<RegistryRootCopy> roots;
  try {
    for (const nlohmann::json& entry : record) {
      const std::string hive = entry.at("hive").get<std::string>();
      const auto* named = std::find_if(std::begin(kRecordHives), std::end(kRecordHives),
                                       [&](const auto& known) { return known.second == hive; });
      if (named == std::end(kRecordHives)) return std::nullopt;
      RegistryRootCopy root{named->first, base::Utf8ToWide(entry.at("path").get<std::string>()), {}};
      root.copy.existed = entry.at("existed").get<bool>();
      TreeBudget budget;
      if (root.copy.existed && !TreeFromJson(entry.at("tree"), root.copy.tree, budget, 0)) return std::nullopt;
      roots.push_back(std::move(root));
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return roots;
}

bool KeepRegistryRoots(const std::vector<RegistryRootCopy>& roots) {
  if (std::none_of(roots.begin(), roots.end(), [](const RegistryRootCopy& root) { return root.copy.complete; })) {
    return ForgetRegistryRoots();
  }
  const std::optional<std::string> bytes = RegistryRootsRecord(roots);
  return bytes && platform::WriteFileBytes(RegistryRecordPath(), *bytes);
}

bool ForgetRegistryRoots() {
  const std::uint32_t error = platform::DeleteFileError(RegistryRecordPath());
  return (error == platform::kErrorSuccess || error == platform::kErrorFileNotFound) &&
         platform::SyncFolderOf(RegistryRecordPath());
}

bool KeepRegistryRootsBut(std::vector<RegistryRootCopy>& roots, const RegistryRootCopy& back) {
  std::erase_if(roots, [&](const RegistryRootCopy& root) { return root.hive == back.hive && root.path == back.path; });
  return KeepRegistryRoots(roots);
}

bool RegistryRootsLeft() {
  const std::optional<std::string> bytes = platform::ReadRegularFileNoFollow(RegistryRecordPath(), kMaxRegistryRecordBytes);
  if (!bytes) return false;
  const std::optional<std::vector<RegistryRootCopy>> roots = ParseRegistryRootsRecord(*bytes);
  return roots && std::any_of(roots->begin(), roots->end(), IsProductRoot);
}

void PutBackLeftRegistryRoots() {
  platform::RemoveLeftWriteTemporaries(RegistryRecordPath());
  const std::optional<std::string> bytes = platform::ReadRegularFileNoFollow(RegistryRecordPath(), kMaxRegistryRecordBytes);
  if (!bytes) return;
  const std::optional<std::vector<RegistryRootCopy>> roots = ParseRegistryRootsRecord(*bytes);
  if (!roots) {
    base::Log("the record of the registry roots a stopped run left is not whole: removed");
    ForgetRegistryRoots();
    return;
  }
  // Only the product's own root, uninstall entry and URL scheme are ever put back; a record of
  // another instance's root stays for that instance's next run. Each key leaves the record once it
  // is back, so no later start puts it back over a change made since.
  std::vector<RegistryRootCopy> left = *roots;
  for (const RegistryRootCopy& root : *roots) {
    if (!MayPutBack(root)) continue;
    base::Log("putting back the registry root {} a stopped run left", base::WideToUtf8(root.path));
    if (base::RegPutBackTree(root.hive, root.path, root.copy)) KeepRegistryRootsBut(left, root);
  }
}

}  // namespace engine
