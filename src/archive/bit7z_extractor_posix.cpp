#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/bit7z.h"
#include "archive/file_streams_posix.h"
#include "archive/item_path.h"
#include "archive/library_api.h"
#include "platform/dir_fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"

namespace bit7z {
namespace {

using namespace abi;
namespace fs = std::filesystem;

// Where one archive item lands and what is kept of it.
struct ItemPlan {
  std::vector<std::string> elements;  // its path below the extraction folder, one name each
  std::string name;                   // its path in the archive, for messages
  bool is_dir = false;
  bool skip = false;                 // a deletion marker: nothing to write
  std::optional<mode_t> mode;        // permission bits stored with the item
  std::optional<struct timespec> mtime;
};

struct Failure {
  BitError error;
  std::string message;
};

// Supplies the password when the library asks; remembers that it asked without one.
class PasswordSource {
 public:
  PasswordSource(const Api& api, const std::wstring& password) : api_(api), password_(password) {}
  HRESULT Give(BSTR* password) {
    asked_ = true;
    if (password_.empty()) {
      asked_without_ = true;
      return kAbort;
    }
    *password = api_.sys_alloc_string(password_.c_str());
    return *password ? kOk : kOutOfMemory;
  }
  bool asked() const { return asked_; }
  bool asked_without() const { return asked_without_; }
  bool has_password() const { return !password_.empty(); }

 private:
  const Api& api_;
  const std::wstring& password_;
  bool asked_ = false;
  bool asked_without_ = false;
};

class OpenCallback final : public ComObject<OpenCallback, IArchiveOpenCallback, ICryptoGetTextPassword> {
 public:
  explicit OpenCallback(PasswordSource& password) : password_(password) {}
  HRESULT SetTotal(const std::uint64_t*, const std::uint64_t*) override { return kOk; }
  HRESULT SetCompleted(const std::uint64_t*, const std::uint64_t*) override { return kOk; }
  HRESULT CryptoGetTextPassword(BSTR* password) override { return password_.Give(password); }
  bool Find(const Guid& iid, void** object) {
    return Offer<IArchiveOpenCallback>(iid, kIidArchiveOpenCallback, object) ||
           Offer<ICryptoGetTextPassword>(iid, kIidCryptoGetTextPassword, object);
  }

 private:
  ~OpenCallback() override = default;
  PasswordSource& password_;
};

Failure PasswordRequired(const std::string& what) {
  return {BitError::kPasswordRequired, fmt::format("{} is encrypted and no password was given", what)};
}

Failure ItemFailure(std::int32_t result, const std::string& item, bool encrypted_with_password) {
  auto text = [&](std::string_view reason) { return fmt::format("{} in \"{}\"", reason, item); };
  switch (result) {
    case kOpUnsupportedMethod: return {BitError::kUnsupportedMethod, text("unsupported compression method")};
    case kOpCrcError:
      if (encrypted_with_password) return {BitError::kWrongPassword, text("CRC error (wrong password?)")};
      return {BitError::kCrcError, text("CRC error")};
    case kOpUnexpectedEnd: return {BitError::kUnexpectedEnd, text("unexpected end of archive")};
    case kOpWrongPassword: return {BitError::kWrongPassword, text("wrong password")};
    case kOpIsNotArc: return {BitError::kNotAnArchive, text("not an archive")};
    case kOpDataError:
      if (encrypted_with_password) return {BitError::kWrongPassword, text("data error (wrong password?)")};
      return {BitError::kDataError, text("data error")};
    case kOpUnavailable: return {BitError::kDataError, text("data unavailable")};
    case kOpDataAfterEnd: return {BitError::kDataError, text("data after the end of the payload")};
    case kOpHeadersError: return {BitError::kDataError, text("headers error")};
    default: return {BitError::kOperationFailed, text(fmt::format("extraction result {}", result))};
  }
}

// Writes the items below the extraction folder's descriptor, never by a path: every folder on the
// way is opened without following a link, a file is made anew with O_EXCL after whatever was at its
// name is removed (a FIFO planted there cannot hold the write), and modes and times go through the
// file's own descriptor. Someone who swaps a folder for a link meanwhile cannot lead a write or a
// mode change elsewhere.
class ExtractCallback final : public ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  ExtractCallback(int folder, const std::vector<ItemPlan>& plans, PasswordSource& password, bool encrypted,
                  const std::function<bool()>& stopped)
      : folder_(folder), plans_(plans), password_(password), encrypted_(encrypted), stopped_(stopped) {}

  HRESULT SetTotal(std::uint64_t) override { return kOk; }
  HRESULT SetCompleted(const std::uint64_t*) override {
    if (stopped_ && stopped_()) return Fail({BitError::kOperationFailed, "extraction stopped"});
    return kOk;
  }
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    const HRESULT given = password_.Give(password);
    if (given != kOk && password_.asked_without()) {
      return Fail(PasswordRequired(fmt::format("\"{}\"", current_ ? current_->name : "")));
    }
    return given;
  }

  HRESULT GetStream(std::uint32_t index, ISequentialOutStream** stream, std::int32_t ask_mode) override {
    *stream = nullptr;
    if (ask_mode != kAskExtract) return kOk;
    if (index >= plans_.size()) return Fail({BitError::kOperationFailed, fmt::format("unknown item {}", index)});
    current_ = &plans_[index];
    if (current_->skip) return kOk;
    if (current_->is_dir) {
      platform::UniqueFd made;
      return MakeFolders(current_->elements, made);
    }
    const std::vector<std::string> parent(current_->elements.begin(), current_->elements.end() - 1);
    if (!last_parent_ || parent != last_parent_elements_) {
      last_parent_.reset();
      if (const HRESULT made = MakeFolders(parent, last_parent_); made != kOk) return made;
      last_parent_elements_ = parent;
    }
    const std::string& name = current_->elements.back();
    if (::unlinkat(last_parent_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return CannotWrite(errno);
    fd_.reset(::openat(last_parent_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       current_->mode ? 0600 : 0644));
    if (!fd_) return CannotWrite(errno);
    out_ = ComRef<OutFileStream>(new OutFileStream(fd_.get()));
    out_->AddRef();
    *stream = out_.get();
    return kOk;
  }

  HRESULT PrepareOperation(std::int32_t) override { return kOk; }

  HRESULT SetOperationResult(std::int32_t result) override {
    const int write_error = out_.get() ? out_->error() : 0;
    out_.reset();
    if (fd_) {
      int error = write_error;
      if (error == 0 && current_->mode && ::fchmod(fd_.get(), *current_->mode) != 0) error = errno;
      if (error == 0 && current_->mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, *current_->mtime};
        if (::futimens(fd_.get(), times) != 0) error = errno;
      }
      // The disk starts writing the file now, while the rest is extracted: flushing the folder
      // before it is put in place then waits for little.
      if (error == 0) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      if (::close(fd_.release()) != 0 && error == 0) error = errno;
      if (error != 0) return CannotWrite(error);
    }
    if (result != kOpOk) {
      const std::string item = current_ ? current_->name : std::string("?");
      if (password_.asked_without()) return Fail(PasswordRequired(fmt::format("\"{}\"", item)));
      return Fail(ItemFailure(result, item, encrypted_ && password_.has_password()));
    }
    return kOk;
  }

  bool Find(const Guid& iid, void** object) {
    return Offer<IProgress>(iid, kIidProgress, object) ||
           Offer<IArchiveExtractCallback>(iid, kIidArchiveExtractCallback, object) ||
           Offer<ICryptoGetTextPassword>(iid, kIidCryptoGetTextPassword, object);
  }

  // A failed write makes the library abort without the item's result: its errno is taken here.
  const std::optional<Failure>& failure() {
    if (!failure_ && out_.get() && out_->error() != 0) CannotWrite(out_->error());
    return failure_;
  }

 private:
  ~ExtractCallback() override = default;
  HRESULT Fail(Failure failure) {
    if (!failure_) failure_ = std::move(failure);
    return kAbort;
  }
  // Opens the folder at `elements` below the extraction folder into `opened`, making each missing
  // level with mkdirat. A link on the way (left by someone else in the extraction folder) would lead
  // the items out: refused.
  HRESULT MakeFolders(const std::vector<std::string>& elements, platform::UniqueFd& opened) {
    opened.reset(::openat(folder_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return CannotWrite(errno);
    for (const std::string& name : elements) {
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      platform::UniqueFd next(::openat(opened.get(), name.c_str(), kFlags));
      if (!next && errno == ENOENT) {
        if (::mkdirat(opened.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return CannotWrite(errno);
        next.reset(::openat(opened.get(), name.c_str(), kFlags));
      }
      if (!next) {
        const int error = errno;
        const auto st = platform::StatAt(opened.get(), name);
        if (st && S_ISLNK(st->st_mode)) {
          return Fail({BitError::kUnsafeItem, fmt::format("\"{}\" would be written through a link", current_->name)});
        }
        return CannotWrite(error);
      }
      opened = std::move(next);
    }
    return kOk;
  }

  HRESULT CannotWrite(int error) {
    return Fail({BitError::kCannotWriteItem,
                 fmt::format("cannot write \"{}\": {}", current_->name, std::strerror(error))});
  }

  int folder_;  // the extraction folder
  const std::vector<ItemPlan>& plans_;
  PasswordSource& password_;
  bool encrypted_;
  const std::function<bool()>& stopped_;
  const ItemPlan* current_ = nullptr;
  std::vector<std::string> last_parent_elements_;
  platform::UniqueFd last_parent_;  // the folder of the last file, while the next ones land there too
  platform::UniqueFd fd_;
  ComRef<OutFileStream> out_;
  std::optional<Failure> failure_;
};

// Reads item properties; a property the handler does not have reads as empty.
class ItemReader {
 public:
  ItemReader(const Api& api, IInArchive* archive) : api_(api), archive_(archive) {}
  std::wstring Text(std::uint32_t index, PROPID id) const {
    Variant value(api_);
    if (archive_->GetProperty(index, id, value.get()) != kOk || (*value).vt != kVtBstr) return {};
    return BstrText((*value).bstr);
  }
  bool Flag(std::uint32_t index, PROPID id) const {
    Variant value(api_);
    return archive_->GetProperty(index, id, value.get()) == kOk && (*value).vt == kVtBool && (*value).bool_value != 0;
  }
  std::optional<std::uint32_t> Uint32(std::uint32_t index, PROPID id) const {
    Variant value(api_);
    if (archive_->GetProperty(index, id, value.get()) != kOk || (*value).vt != kVtUi4) return std::nullopt;
    return (*value).uint32_value;
  }
  std::optional<struct timespec> Time(std::uint32_t index, PROPID id) const {
    Variant value(api_);
    if (archive_->GetProperty(index, id, value.get()) != kOk || (*value).vt != kVtFiletime) return std::nullopt;
    // 100 ns ticks since 1601-01-01.
    const std::uint64_t ticks = (std::uint64_t{(*value).filetime.high} << 32) | (*value).filetime.low;
    constexpr std::uint64_t kEpochDifference = 11644473600ull;
    if (ticks / 10000000 < kEpochDifference) return std::nullopt;
    return timespec{static_cast<time_t>(ticks / 10000000 - kEpochDifference), static_cast<long>(ticks % 10000000 * 100)};
  }

 private:
  const Api& api_;
  IInArchive* archive_;
};

// Plans every item, refusing the whole archive when one would land outside the folder or is a link.
std::vector<ItemPlan> PlanItems(const ItemReader& items, std::uint32_t count, bool& encrypted) {
  std::vector<ItemPlan> plans(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ItemPlan& plan = plans[i];
    const std::wstring path = items.Text(i, kpidPath);
    plan.name = platform::NarrowUtf8(path);
    plan.is_dir = items.Flag(i, kpidIsDir);
    plan.skip = items.Flag(i, kpidIsAnti);
    encrypted = encrypted || items.Flag(i, kpidEncrypted);
    const auto elements = SafeItemElements(path);
    if (!elements) {
      throw BitException(BitError::kUnsafeItem, fmt::format("item \"{}\" would land outside the folder", plan.name));
    }
    const std::uint32_t attrib = items.Uint32(i, kpidAttrib).value_or(0);
    std::optional<std::uint32_t> unix_mode = items.Uint32(i, kpidPosixAttrib);
    if (!unix_mode && (attrib & kAttribUnixExtension)) unix_mode = attrib >> 16;
    const std::uint32_t type = unix_mode ? (*unix_mode & S_IFMT) : 0;
    const bool plain_type = type == 0 || type == S_IFREG || type == S_IFDIR;
    if (!plain_type || (attrib & kAttribReparsePoint) || !items.Text(i, kpidSymLink).empty() ||
        !items.Text(i, kpidHardLink).empty()) {
      throw BitException(BitError::kUnsafeItem, fmt::format("link item \"{}\" refused", plan.name));
    }
    plan.is_dir = plan.is_dir || type == S_IFDIR || (attrib & kAttribDirectory);
    // Permission bits only: a set-id bit from an archive never reaches a file this process writes.
    // Only the owner may change what is extracted: it is run elevated later.
    if (unix_mode) plan.mode = static_cast<mode_t>(*unix_mode & 0755);
    plan.mtime = items.Time(i, kpidMTime);
    for (const auto& element : *elements) plan.elements.push_back(platform::NarrowUtf8(element));
  }
  return plans;
}

Failure OpenFailure(const Api& api, IInArchive* archive, HRESULT result, const PasswordSource& password,
                    const std::string& name) {
  if (password.asked_without()) return PasswordRequired(name);
  Variant flags_value(api);
  std::uint32_t flags = 0;
  if (archive->GetArchiveProperty(kpidErrorFlags, flags_value.get()) == kOk && (*flags_value).vt == kVtUi4) {
    flags = (*flags_value).uint32_value;
  }
  // With encrypted headers a wrong password and damaged headers look alike.
  if ((flags & kErrorFlagEncryptedHeadersError) || (password.asked() && result != kAbort)) {
    return {BitError::kWrongPassword, fmt::format("{}: wrong password", name)};
  }
  if (flags & kErrorFlagUnexpectedEnd) return {BitError::kUnexpectedEnd, fmt::format("{} is truncated", name)};
  if (flags & kErrorFlagUnsupportedMethod) return {BitError::kUnsupportedMethod, fmt::format("{}: unsupported method", name)};
  if (flags & kErrorFlagCrcError) return {BitError::kCrcError, fmt::format("{}: CRC error in the headers", name)};
  if (flags & (kErrorFlagHeadersError | kErrorFlagDataError)) {
    return {BitError::kDataError, fmt::format("{}: data error in the headers", name)};
  }
  if (result == kFalse || (flags & kErrorFlagIsNotArc)) return {BitError::kNotAnArchive, fmt::format("{} is not a 7z archive", name)};
  return {BitError::kOperationFailed, HresultText(fmt::format("cannot open {}", name), result)};
}

// Closes the opened archive however extraction ends.
struct OpenedArchive {
  IInArchive* archive;
  ~OpenedArchive() { archive->Close(); }
};

}  // namespace

BitExtractor::BitExtractor(const Bit7zLibrary& library, BitFormat format) : library_(library), format_(format) {}

void BitExtractor::extract(std::wstring_view archive_path, std::wstring_view out_folder) const {
  const fs::path archive_host = platform::HostPath(archive_path);
  const std::string name = platform::NarrowUtf8(platform::PathFileName(archive_path));
  if (archive_host.empty()) throw BitException(BitError::kCannotOpenArchive, fmt::format("cannot open {}: no such drive", name));
  ComRef<InFileStream> in(InFileStream::Open(archive_host));
  if (!in.get()) {
    throw BitException(BitError::kCannotOpenArchive, fmt::format("cannot open {}: {}", name, std::strerror(errno)));
  }
  ExtractStream(in.get(), name, out_folder);
}

void BitExtractor::extract(int archive_fd, std::wstring_view archive_name, std::wstring_view out_folder) const {
  const std::string name = platform::NarrowUtf8(archive_name);
  ComRef<InFileStream> in(InFileStream::Duplicate(archive_fd));
  if (!in.get()) {
    throw BitException(BitError::kCannotOpenArchive, fmt::format("cannot open {}: {}", name, std::strerror(errno)));
  }
  ExtractStream(in.get(), name, out_folder);
}

void BitExtractor::ExtractStream(InFileStream* in, const std::string& name, std::wstring_view out_folder) const {
  const Api& api = library_.api();
  if (platform::HostPath(out_folder).empty()) {
    throw BitException(BitError::kCannotWriteItem, "the extraction folder is on no drive");
  }
  ComRef<IInArchive> archive;
  CreateFormatObject(api, format_, kIidInArchive, archive.out());
  PasswordSource password(api, password_);
  ComRef<OpenCallback> open_callback(new OpenCallback(password));
  const std::uint64_t max_start = 0;  // the archive starts at the first byte
  const HRESULT opened = archive->Open(in, &max_start, open_callback.get());
  if (opened != kOk) {
    const Failure failure = OpenFailure(api, archive.get(), opened, password, name);
    archive->Close();
    throw BitException(failure.error, failure.message);
  }
  OpenedArchive closer{archive.get()};

  std::uint32_t count = 0;
  if (archive->GetNumberOfItems(&count) != kOk) {
    throw BitException(BitError::kDataError, fmt::format("{}: cannot read the item list", name));
  }
  bool encrypted = false;
  const std::vector<ItemPlan> plans = PlanItems(ItemReader(api, archive.get()), count, encrypted);

  // Held from here on: whatever is renamed or linked at the folder's path later, the items land in
  // this folder.
  const platform::UniqueFd folder = [&] {
    const auto at = platform::CreateDirectories(out_folder) ? platform::OpenParentFolder(out_folder) : std::nullopt;
    return at ? platform::OpenFolderAt(at->folder.get(), at->name) : platform::UniqueFd();
  }();
  if (!folder) {
    throw BitException(BitError::kCannotWriteItem, fmt::format("cannot make the folder {}: {}",
                                                               platform::NarrowUtf8(out_folder), std::strerror(errno)));
  }
  ComRef<ExtractCallback> callback(new ExtractCallback(folder.get(), plans, password, encrypted, stopped_));
  const HRESULT extracted = archive->Extract(nullptr, 0xFFFFFFFFu, 0, callback.get());
  if (callback->failure()) throw BitException(callback->failure()->error, callback->failure()->message);
  if (extracted != kOk) {
    throw BitException(BitError::kOperationFailed, HresultText(fmt::format("cannot extract {}", name), extracted));
  }
  // Folder modes last, so a read-only folder does not stop its own items from being written; each
  // through the folder's own descriptor, reached below the extraction folder without a link.
  for (auto it = plans.rbegin(); it != plans.rend(); ++it) {
    if (!it->is_dir || !it->mode || it->skip) continue;
    fs::path relative;
    for (const std::string& element : it->elements) relative /= element;
    const platform::UniqueFd made = platform::OpenBeneath(folder.get(), relative, O_RDONLY | O_DIRECTORY);
    if (!made && errno == ELOOP) {
      throw BitException(BitError::kUnsafeItem, fmt::format("\"{}\" would be changed through a link", it->name));
    }
    if (!made || ::fchmod(made.get(), *it->mode) != 0) {
      throw BitException(BitError::kCannotWriteItem,
                         fmt::format("cannot set the mode of \"{}\": {}", it->name, std::strerror(errno)));
    }
  }
}

}  // namespace bit7z
