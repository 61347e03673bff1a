// Events a caller handed to the SDK that the event store does not hold yet, written beside the store
// before the call returns: a process killed before its worker stored them leaves them for the next
// process of the key, which moves them into the store. One file per generation; the worker seals the
// current one when it takes the events it holds, and removes it once they are stored.
//
// Each file is locked by the process that writes it for as long as it lives; a file nobody locks
// belongs to a process that ended. A file is its folder's account's alone, 0600: the sandbox user's in
// the user's folders, root's in root's own. In a folder that is not the user's, a process with root's
// rights adopts only a file that root alone can have written (platform::SealedAsIs); any other is
// left unread.
#pragma once

#include "platform/dir_fd.h"
#include "report/travik_client.h"
#include "report/travik_request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace report {

// One event as the store records it.
struct JournalEvent {
  std::string event_code;
  int32_t priority = 0;
  int64_t event_time = 0;
  EventParams params;
};

// One record of a journal file: a length, the fields, and a closing mark that tells a whole record
// from one cut short by a kill.
std::string EncodeJournalRecord(const TravikRequest& request);
// A record longer than this is taken for a broken one: no event the SDK writes comes near it, and
// reading a journal never holds more than one such record.
inline constexpr size_t kMaxJournalRecordBytes = size_t{1} << 20;
// The record at the start of `bytes` into `event`: the bytes it took, or 0 when it is not whole (cut
// short, broken or longer than the bound).
size_t DecodeJournalRecord(std::string_view bytes, JournalEvent& event);
// The whole records at the start of `bytes`; reading stops at the first that is not whole.
std::vector<JournalEvent> DecodeJournalRecordsForTesting(std::string_view bytes);

// Where adopted events go. Each file's events come in batches between Begin and Commit, so memory
// holds one batch whatever the file's size, and a file is removed only once all its events are kept.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual bool Begin() = 0;
  virtual bool Store(const std::vector<JournalEvent>& batch) = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
};

class EventJournal {
 public:
  EventJournal() = default;
  ~EventJournal();
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // Keeps the events from now on in files beside the store at `store_path`; false when the path has
  // no place on this machine. When no file can be made the events are kept in memory only.
  bool Open(const std::wstring& store_path);
  // Writes one event's record; the caller serialises the calls with Seal. False when it could not.
  bool Append(const TravikRequest& request);
  // Ends the current generation, whose file the next event starts anew; the ended one's id, or -1
  // when it holds nothing.
  int Seal();
  // Removes sealed generations whose events are in the store now.
  void Drop(const std::vector<int>& generations);

  // Files of ended processes beside the store: `sink` gets each file's events and the file is
  // removed once they are committed. A file another process is adopting, whose writer lives, or that
  // is not root's alone in a folder of root's for a process with root's rights (with a log line) is
  // left alone; one longer than the setting "report.max_journal_bytes" is set aside unread (renamed
  // to "<name>.set-aside") with a log line.
  static void Adopt(const std::wstring& store_path, JournalSink& sink);

 private:
  struct Sealed {
    int id;
    int fd;
    std::string name;
  };
  bool StartGeneration();

  std::wstring store_path_;
  platform::UniqueFd folder_;  // the store's folder, as found once
  std::string store_name_;
  int fd_ = -1;
  int id_ = -1;
  std::string name_;
  bool failure_logged_ = false;  // once a generation: a failing folder fails every event's try
  int next_id_ = 0;
  std::vector<Sealed> sealed_;
};

}  // namespace report
