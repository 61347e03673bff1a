/*
 * Keeps the waits under way in one process-wide set under a mutex. Each WaitNote adds its own
 * text's address while it lives and removes it when destroyed, and CurrentWaits joins the texts
 * present.
 */
#include "platform/wait_notes.h"

#include <mutex>
#include <set>

namespace platform {
namespace {

struct Notes {
  std::mutex mutex;
  // Ordered by address, so CurrentWaits lists waits in that order rather than by start.
  std::multiset<const std::string*> waits;
};

// Never destroyed: a detached thread may wait while the process exits.
Notes& AllNotes() {
  static Notes& notes = *new Notes;
  return notes;
}

}  // namespace

WaitNote::WaitNote(std::string what) : what_(std::move(what)) {
  std::lock_guard lock(AllNotes().mutex);
  AllNotes().waits.insert(&what_);
}

WaitNote::~WaitNote() {
  std::lock_guard lock(AllNotes().mutex);
  AllNotes().waits.erase(AllNotes().waits.find(&what_));
}

std::string CurrentWaits() {
  std::lock_guard lock(AllNotes().mutex);
  std::string text;
  for (const std::string* what : AllNotes().waits) text += (text.empty() ? "" : "; ") + *what;
  return text;
}

}  // namespace platform
