#include "report/event_journal.h"

#include "platform/code_files.h"
#include "platform/dir_fd.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"
#include "report/report_settings.h"
#include "report/travik_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace report {
namespace {

constexpr uint32_t kRecordMark = 0x4A56544B;
constexpr char kSuffix[] = ".events";
// Generations tried when a name is taken by a file an earlier process of the same id left.
constexpr int kNameTries = 64;
// Adopted events go to the sink in batches of about this many record bytes, or this many events.
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr size_t kBatchEvents = 4096;
constexpr char kSetAsideSuffix[] = ".set-aside";

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool Get(T& v) {
    if (bytes_.size() - at_ < sizeof v) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  bool GetText(std::string& text) {
    uint32_t size = 0;
    if (!Get(size) || bytes_.size() - at_ < size) return false;
    text.assign(bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

bool DecodePayload(std::string_view payload, JournalEvent& event) {
  Reader in(payload);
  uint32_t count = 0;
  if (!in.Get(event.priority) || !in.Get(event.event_time) || !in.GetText(event.event_code) || !in.Get(count))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!in.GetText(key) || !in.GetText(value)) return false;
    event.params.emplace(std::move(key), std::move(value));
  }
  return in.done();
}

// Locked by this open file for the life of the process; false when another holds it or the file was
// removed meanwhile (an adopter took it).
bool LockLiveFile(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0;
}

}  // namespace

std::string EncodeJournalRecord(const TravikRequest& request) {
  // Sized first and written once: the record is as long as an event, and built on the caller's thread.
  size_t size = sizeof(int32_t) + sizeof request.event_time + 4 + request.event_code.size() + 4;
  for (const auto& [key, value] : request.params) size += 8 + key.size() + value.size();
  std::string record;
  record.reserve(size + 8);
  PutU32(record, static_cast<uint32_t>(size));
  const int32_t priority = request.priority;
  record.append(reinterpret_cast<const char*>(&priority), sizeof priority);
  record.append(reinterpret_cast<const char*>(&request.event_time), sizeof request.event_time);
  PutText(record, request.event_code);
  PutU32(record, static_cast<uint32_t>(request.params.size()));
  for (const auto& [key, value] : request.params) {
    PutText(record, key);
    PutText(record, value);
  }
  PutU32(record, kRecordMark);
  return record;
}

size_t DecodeJournalRecord(std::string_view bytes, JournalEvent& event) {
  if (bytes.size() < 8) return 0;
  uint32_t size = 0;
  std::memcpy(&size, bytes.data(), sizeof size);
  if (size > kMaxJournalRecordBytes || bytes.size() - 8 < size) return 0;
  uint32_t mark = 0;
  std::memcpy(&mark, bytes.data() + 4 + size, sizeof mark);
  event = JournalEvent{};
  if (mark != kRecordMark || !DecodePayload(bytes.substr(4, size), event)) return 0;
  return 8 + size;
}

std::vector<JournalEvent> DecodeJournalRecordsForTesting(std::string_view bytes) {
  std::vector<JournalEvent> events;
  JournalEvent event;
  while (const size_t used = DecodeJournalRecord(bytes, event)) {
    events.push_back(std::move(event));
    bytes.remove_prefix(used);
  }
  return events;
}

namespace {

enum class Adoption { kKept, kLeft, kTooLong };

// One journal's whole records into `sink`, read and stored a batch at a time: memory holds one batch
// and one record not yet whole, whatever the file's size. Reading stops at the first record that is
// not whole; a file that runs past `max_bytes` (it may grow while it is read) is not adopted.
Adoption AdoptFile(int fd, uint64_t max_bytes, JournalSink& sink) {
  std::string buffer;  // read and not yet decoded
  std::vector<JournalEvent> batch;
  size_t batch_bytes = 0;
  bool begun = false;
  const auto flush = [&] {
    if (batch.empty()) return true;
    if (!begun && !(begun = sink.Begin())) return false;
    const bool stored = sink.Store(batch);
    batch.clear();
    batch_bytes = 0;
    return stored;
  };
  const auto fail = [&](Adoption why) {
    if (begun) sink.Rollback();
    return why;
  };
  uint64_t total = 0;
  char chunk[65536];
  // More than a record's bound left over and still no whole record: the rest is broken.
  while (buffer.size() <= kMaxJournalRecordBytes + 8) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Adoption::kLeft);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return fail(Adoption::kTooLong);
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    JournalEvent event;
    while (const size_t used = DecodeJournalRecord(std::string_view(buffer).substr(at), event)) {
      batch.push_back(std::move(event));
      at += used;
      batch_bytes += used;
      if ((batch_bytes >= kBatchBytes || batch.size() >= kBatchEvents) && !flush()) return fail(Adoption::kLeft);
    }
    buffer.erase(0, at);
  }
  if (!flush()) return fail(Adoption::kLeft);
  return !begun || sink.Commit() ? Adoption::kKept : Adoption::kLeft;
}

// Renamed where no adoption looks again; left in place when even that fails.
void SetAside(int folder, const std::string& name, uint64_t size, uint64_t max_bytes) {
  const std::string aside = name + kSetAsideSuffix;
  const bool renamed = ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0;
  Travik::Log(Travik::kWarn, "journal {} is {} bytes, more than the {} adopted: {}", name, size, max_bytes,
              renamed ? "set aside as " + aside : std::string("left unread: ") + std::strerror(errno));
}

}  // namespace

EventJournal::~EventJournal() {
  // Closing releases the locks: the files stay for the next process unless they were dropped.
  for (const auto& s : sealed_) ::close(s.fd);
  if (fd_ >= 0) ::close(fd_);
}

bool EventJournal::Open(const std::wstring& store_path) {
  store_path_ = store_path;
  return !platform::HostPath(store_path).empty();
}

bool EventJournal::StartGeneration() {
  // The store's folder is found once, from the drive without following a link, and every file of
  // the journal is made and removed in that folder by descriptor: a folder the user swaps for a
  // link later leads nowhere.
  if (!folder_) {
    auto at = platform::OpenParentFolder(store_path_);
    if (!at) {
      if (!failure_logged_)
        Travik::Log(Travik::kError, "journal open error:{}, path: {}", std::strerror(errno), platform::NarrowUtf8(store_path_));
      failure_logged_ = true;
      return false;
    }
    folder_ = std::move(at->folder);
    store_name_ = std::move(at->name);
  }
  for (int tries = 0; tries < kNameTries; ++tries) {
    const int id = next_id_++;
    const std::string name = store_name_ + "." + std::to_string(::getpid()) + "-" + std::to_string(id) + kSuffix;
    const int fd = ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (!failure_logged_)
        Travik::Log(Travik::kError, "journal open error:{}, path: {}", std::strerror(errno), platform::NarrowUtf8(store_path_));
      failure_logged_ = true;
      return false;
    }
    if (!LockLiveFile(fd)) {
      ::close(fd);
      continue;
    }
    // The file is its folder's account's alone: the user's in the user's folders, root's in root's.
    platform::GiveFd(fd, platform::OwnerOfPath(store_path_), 0600);
    fd_ = fd;
    id_ = id;
    name_ = name;
    return true;
  }
  failure_logged_ = true;
  return false;
}

bool EventJournal::Append(const TravikRequest& request) {
  // A generation's file is made by its first event: an idle process leaves no file behind. A file
  // that could not be made (its folder not handed to the user yet, say) is tried again by the next
  // event: an event kept in memory only is lost to a kill.
  if (fd_ < 0 && (store_path_.empty() || !StartGeneration())) return false;
  return platform::WriteAll(fd_, EncodeJournalRecord(request));
}

int EventJournal::Seal() {
  failure_logged_ = false;
  if (fd_ < 0) return -1;
  const int id = id_;
  sealed_.push_back({id, fd_, name_});
  fd_ = -1;
  return id;
}

void EventJournal::Drop(const std::vector<int>& generations) {
  for (const int id : generations) {
    for (auto it = sealed_.begin(); it != sealed_.end(); ++it) {
      if (it->id != id) continue;
      // Removed while still locked: an adopter that opened it meanwhile finds it gone.
      ::unlinkat(folder_.get(), it->name.c_str(), 0);
      ::close(it->fd);
      sealed_.erase(it);
      break;
    }
  }
}

void EventJournal::Adopt(const std::wstring& store_path, JournalSink& sink) {
  const auto at = platform::OpenParentFolder(store_path);
  if (!at) return;
  const uint64_t max_bytes = LoadReportSettings().max_journal_bytes;
  const bool users_folder = platform::OwnerOfPath(store_path) == platform::FileOwner::kUser;
  const std::string prefix = at->name + ".";
  const int folder = at->folder.get();
  for (const auto& name : platform::ListFolder(folder).value_or(std::vector<std::string>{})) {
    if (name.size() <= prefix.size() + std::strlen(kSuffix) || name.compare(0, prefix.size(), prefix) != 0 ||
        !name.ends_with(kSuffix))
      continue;
    const platform::UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A file with other names could be any file of the machine.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_nlink != 1) continue;
    // Outside the user's folders (root's own) only a file no other account can have written is taken
    // as this process's own.
    if (!users_folder && !platform::SealedAsIs(st)) {
      Travik::Log(Travik::kWarn, "journal {} is not this account's alone: left unread", name);
      continue;
    }
    if (!LockLiveFile(fd.get())) continue;
    // The files are the user's: one past the bound is not read at all.
    const Adoption adoption = static_cast<uint64_t>(st.st_size) > max_bytes ? Adoption::kTooLong
                                                                              : AdoptFile(fd.get(), max_bytes, sink);
    if (adoption == Adoption::kTooLong) {
      ::fstat(fd.get(), &st);  // it may have grown while it was read
      SetAside(folder, name, static_cast<uint64_t>(st.st_size), max_bytes);
    } else if (adoption == Adoption::kKept) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
}

}  // namespace report
