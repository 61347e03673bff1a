// Events a caller handed to the SDK that the event store does not hold yet, written beside the store
// before the call returns: a process killed before its worker stored them leaves them for the next
// process of the key, which moves them into the store. One file per generation; the worker seals the
// current one when it takes the events it holds, and removes it once they are stored.
//
// Each file is locked by the process that writes it for as long as it lives; a file nobody locks
// belongs to a process that ended. Files are the sandbox user's, 0600.
#pragma once

#include "platform/dir_fd.h"
#include "report/travik_client.h"
#include "report/travik_request.h"

#include <cstdint>
#include <functional>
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
// The whole records at the start of `bytes`; reading stops at the first that is not whole.
std::vector<JournalEvent> DecodeJournalRecords(std::string_view bytes);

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

  // Files of ended processes beside the store: `store` gets each file's events and the file is
  // removed when it returns true. A file another process is adopting, or whose writer lives, is
  // left alone.
  static void Adopt(const std::wstring& store_path, const std::function<bool(const std::vector<JournalEvent>&)>& store);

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
