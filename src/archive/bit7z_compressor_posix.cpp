/*
 * Builds a new 7z archive from files and folders through the codec library's update interface.
 * compress first walks every input with AddSource into a flat list of SourceItem snapshots (type,
 * size, mode, mtime). It then opens a ".partial" file beside the target, creates the format's
 * out-archive object, optionally sets the level, and passes UpdateItems an OutFileStream over that
 * file plus an UpdateCallback that answers property and stream queries by index into the list.
 * Failures recorded by the callback or the stream are reported ahead of the library's own result,
 * and only full success closes and renames the partial file; otherwise PartialFile's destructor
 * removes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/bit7z.h"
#include "archive/file_streams_posix.h"
#include "archive/library_api.h"
#include "platform/dir_fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"

namespace bit7z {
namespace {

using namespace abi;

// Taken once during the walk: the callback reports size, mode and time from this snapshot, not
// from the file when its data is read.
struct SourceItem {
  std::wstring source;        // Windows path
  std::wstring archive_path;  // '/'-separated
  bool is_dir = false;
  std::uint64_t size = 0;
  mode_t mode = 0;
  struct timespec mtime {};
};

// Example: L"a\\b\\" becomes L"a/b"; dropping trailing separators keeps AddSource's "archive_path
// + L"/" + name" from producing a doubled slash.
std::wstring ArchiveForm(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  while (!path.empty() && path.back() == L'/') path.pop_back();
  return path;
}

std::string Narrow(std::wstring_view path) { return platform::NarrowUtf8(path); }

// Adds a file, or a folder with everything below it; other kinds of entries (links, devices) are
// not archived. Sources are found from their drive without following a link (safe_files.h), so a
// folder of the user's swapped for a link while the archive is made leads nowhere.
void AddSource(const std::wstring& source, const std::wstring& archive_path, std::vector<SourceItem>& items) {
  const auto at = platform::OpenParentFolder(source);
  const auto st = at ? platform::StatAt(at->folder.get(), at->name) : std::nullopt;
  if (!st) throw BitException(BitError::kCannotReadInput, fmt::format("cannot read {}: {}", Narrow(source), std::strerror(errno)));
  // Links, devices, FIFOs and sockets are skipped without an error.
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return;
  // The folder is listed before its children, so each folder entry comes ahead of the entries
  // beneath it.
  items.push_back({source, archive_path, S_ISDIR(st->st_mode), static_cast<std::uint64_t>(st->st_size),
                   static_cast<mode_t>(st->st_mode), st->st_mtim});
  if (!S_ISDIR(st->st_mode)) return;
  const platform::UniqueFd folder = platform::OpenFolderAt(at->folder.get(), at->name);
  auto children = folder ? platform::ListFolder(folder.get()) : std::nullopt;
  if (!children) throw BitException(BitError::kCannotReadInput, fmt::format("cannot list {}: {}", Narrow(source), std::strerror(errno)));
  // Sorting makes the entry order independent of the order the folder listing returns.
  std::sort(children->begin(), children->end());
  for (const auto& child : *children) {
    const std::wstring name = platform::WidenUtf8(child);
    AddSource(platform::PathJoin(source, name), archive_path + L"/" + name, items);
  }
}

class UpdateCallback final : public ComObject<UpdateCallback, IArchiveUpdateCallback> {
 public:
  UpdateCallback(const Api& api, const std::vector<SourceItem>& items) : api_(api), items_(items) {}

  HRESULT SetTotal(std::uint64_t) override { return kOk; }
  HRESULT SetCompleted(const std::uint64_t*) override { return kOk; }

  // Every item is new data with new properties and no index in an old archive (0xFFFFFFFF), since
  // the archive is always written from scratch.
  HRESULT GetUpdateItemInfo(std::uint32_t, std::int32_t* new_data, std::int32_t* new_props,
                            std::uint32_t* index_in_archive) override {
    if (new_data) *new_data = 1;
    if (new_props) *new_props = 1;
    if (index_in_archive) *index_in_archive = 0xFFFFFFFFu;
    return kOk;
  }

  // index is a position in items_, whose size compress passes to UpdateItems; an unhandled
  // property stays kVtEmpty and reads as absent.
  HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) override {
    if (index >= items_.size()) return kInvalidArgument;
    const SourceItem& item = items_[index];
    value->vt = kVtEmpty;
    switch (id) {
      case kpidPath:
        value->bstr = api_.sys_alloc_string(item.archive_path.c_str());
        if (!value->bstr) return kOutOfMemory;
        value->vt = kVtBstr;
        break;
      case kpidIsDir:
      // kpidIsAnti is always reported false, so no deletion markers are written.
      case kpidIsAnti:
        value->vt = kVtBool;
        value->bool_value = id == kpidIsDir && item.is_dir ? kVariantTrue : 0;
        break;
      case kpidSize:
        value->vt = kVtUi8;
        // Folders report size 0 whatever st_size held.
        value->uint64_value = item.is_dir ? 0 : item.size;
        break;
      case kpidAttrib:
        // The Unix mode rides in the high half, so permissions (an executable bit) survive.
        value->vt = kVtUi4;
        // Example: a file with mode 0100755 (0x81ED) gives 0x81ED0000 | kAttribUnixExtension |
        // kAttribArchive.
        value->uint32_value = (static_cast<std::uint32_t>(item.mode) << 16) | kAttribUnixExtension |
                              (item.is_dir ? kAttribDirectory : kAttribArchive);
        break;
      case kpidMTime: {
        // Seconds from 1601-01-01 to 1970-01-01; the result counts 100 ns ticks since 1601, so
        // tv_sec 0 and tv_nsec 0 give 116444736000000000.
        constexpr std::uint64_t kEpochDifference = 11644473600ull;
        const std::uint64_t ticks = (static_cast<std::uint64_t>(item.mtime.tv_sec) + kEpochDifference) * 10000000 +
                                    static_cast<std::uint64_t>(item.mtime.tv_nsec) / 100;
        value->vt = kVtFiletime;
        value->filetime = {static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
        break;
      }
      default:
        break;
    }
    return kOk;
  }

  HRESULT GetStream(std::uint32_t index, ISequentialInStream** stream) override {
    *stream = nullptr;
    if (index >= items_.size()) return kInvalidArgument;
    // A folder has no content: success with a null stream.
    if (items_[index].is_dir) return kOk;
    // The file is opened again by path when the library asks for its data, so the bytes read are
    // those present at that moment.
    const platform::UniqueFd fd(platform::OpenFile(items_[index].source, O_RDONLY));
    InFileStream* in = fd ? InFileStream::Duplicate(fd.get()) : nullptr;
    if (!in) {
      // Only the first failure is kept; kAbort stops the library, and compress reports this text
      // as kCannotReadInput ahead of the library's result.
      if (!failure_) failure_ = fmt::format("cannot read {}: {}", Narrow(items_[index].source), std::strerror(errno));
      return kAbort;
    }
    *stream = in;  // the reference made by Open goes to the library
    return kOk;
  }

  HRESULT SetOperationResult(std::int32_t) override { return kOk; }

  bool Find(const Guid& iid, void** object) {
    return Offer<IProgress>(iid, kIidProgress, object) ||
           Offer<IArchiveUpdateCallback>(iid, kIidArchiveUpdateCallback, object);
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // The private destructor keeps the object from being made on the stack or deleted directly;
  // compress holds it through ComRef.
  ~UpdateCallback() override = default;
  const Api& api_;
  // Refers to compress's vector, which must outlive every use of the callback.
  const std::vector<SourceItem>& items_;
  std::optional<std::string> failure_;
};

void SetLevel(IOutArchive* archive, int level) {
  ComRef<ISetProperties> properties;
  // A handler without ISetProperties fails the call rather than silently ignoring the requested
  // level.
  if (archive->QueryInterface(kIidSetProperties, properties.out()) != kOk || !properties.get()) {
    throw BitException(BitError::kOperationFailed, "the 7z handler takes no compression level");
  }
  const wchar_t* names[] = {L"x"};
  PropVariant value{};
  value.vt = kVtUi4;
  value.uint32_value = static_cast<std::uint32_t>(level);
  const HRESULT result = properties->SetProperties(names, &value, 1);
  if (result != kOk) throw BitException(BitError::kOperationFailed, HresultText("cannot set the compression level", result));
}

// The archive being written beside its target; removed unless it was completed.
struct PartialFile {
  std::wstring path;
  int fd = -1;
  bool completed = false;
  // Runs on every throw after the file is opened: it closes a still-open descriptor and deletes
  // the file unless completed was set.
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
    if (!completed) platform::RemoveFile(path);
  }
};

}  // namespace

BitCompressor::BitCompressor(const Bit7zLibrary& library, BitFormat format) : library_(library), format_(format) {}

void BitCompressor::compress(const std::vector<BitInputItem>& inputs, std::wstring_view archive_path) const {
  const Api& api = library_.api();
  std::vector<SourceItem> items;
  for (const auto& input : inputs) {
    // An empty host path means the Windows path maps to no drive; every input is checked before
    // any walk begins.
    if (platform::HostPath(input.source_path).empty()) {
      throw BitException(BitError::kCannotReadInput, fmt::format("{} is on no drive", Narrow(input.source_path)));
    }
    const std::wstring inside = ArchiveForm(input.archive_path.empty() ? platform::PathFileName(input.source_path)
                                                                        : input.archive_path);
    AddSource(input.source_path, inside, items);
  }

  if (platform::HostPath(archive_path).empty()) throw BitException(BitError::kCannotWriteItem, "the archive path is on no drive");
  const std::string target = Narrow(archive_path);
  // Written beside the target and renamed at the end, so a failure leaves no half archive. What is
  // packed may hold what only this process could read: the archive is its owner's alone.
  PartialFile partial{std::wstring(archive_path) + L".partial"};
  partial.fd = platform::OpenFile(partial.path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  // fchmod repeats 0600 because O_CREAT's mode is narrowed by the umask and is not applied at all
  // to an existing file that O_TRUNC reuses.
  if (partial.fd < 0 || ::fchmod(partial.fd, 0600) != 0) {
    throw BitException(BitError::kCannotWriteItem, fmt::format("cannot write {}: {}", target, std::strerror(errno)));
  }
  ComRef<IOutArchive> archive;
  CreateFormatObject(api, format_, kIidOutArchive, archive.out());
  // With the default -1, the library keeps its own level.
  if (level_ >= 0) SetLevel(archive.get(), level_);
  ComRef<OutFileStream> out(new OutFileStream(partial.fd));
  ComRef<UpdateCallback> callback(new UpdateCallback(api, items));
  const HRESULT result = archive->UpdateItems(out.get(), static_cast<std::uint32_t>(items.size()), callback.get());
  // The specific causes are checked first, the callback's then the stream's, since either one
  // makes the library's result a generic failure.
  if (callback->failure()) throw BitException(BitError::kCannotReadInput, *callback->failure());
  if (out->error() != 0) {
    throw BitException(BitError::kCannotWriteItem, fmt::format("cannot write {}: {}", target, std::strerror(out->error())));
  }
  if (result != kOk) throw BitException(BitError::kOperationFailed, HresultText("cannot make the archive", result));
  // Closed before the rename and set to -1 so the destructor does not close it again; a failing
  // close also fails compress.
  const int closed = ::close(partial.fd);
  partial.fd = -1;
  if (closed != 0 || !platform::RenamePath(partial.path, archive_path)) {
    throw BitException(BitError::kCannotWriteItem, fmt::format("cannot write {}: {}", target, std::strerror(errno)));
  }
  // Set only after the rename succeeds, so the destructor does not try to remove the file.
  partial.completed = true;
}

}  // namespace bit7z
