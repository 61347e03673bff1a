// A component folder is never emptied in place: its archive is extracted into a folder of this run's
// own beside it, which takes the component's name in one exchange just before the component's setup
// program runs. The earlier folder stays set aside at the new folder's name until the install has
// succeeded whole; the roll-back exchanges it back. Root's own record of the exchanges (in the
// administrator's temporary folder) lets the next run put back what a killed run set aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"

namespace engine {

// Where a component folder's new content is extracted: beside it, under a name of the installer's.
std::wstring StagedComponentFolder(const std::wstring& folder);

class ComponentSwaps {
 public:
  // Notes `folder` in the record before anything is extracted beside it, with the folder there now
  // when it is an earlier install's (`keep_earlier`), which is then put back by a roll-back or the
  // next run; anything else at the name is removed by them. False when the record cannot be
  // written: nothing may then be extracted.
  bool Begin(const std::wstring& folder, bool keep_earlier);
  // Flushes the staged folder to disk and puts it at the component's name in one step; the earlier
  // folder, if any, is then at the staged name.
  bool SwapIn(const std::wstring& folder);
  // The install succeeded whole up to its last write: the exchanges are flushed to disk and the
  // record says the new folders stay. The set-aside folders stay too until Finish, so a failure of
  // that write still rolls back whole.
  bool Commit();
  // Removes the set-aside folders and the record.
  void Finish();
  // The roll-back's first step: the record says "pending" again, so a kill at any later instant
  // leaves the put-back to the next run, which would otherwise remove the earlier folders still at
  // the staged names.
  void MarkPending();
  // The roll-back, after MarkPending: each earlier folder back at its name, what this run extracted
  // removed.
  void PutBack();

  struct Entry {
    std::wstring folder;
    std::optional<std::uint64_t> earlier;  // the earlier folder's identity, when there was one
  };

 private:
  bool Save(bool committed) const;

  std::vector<Entry> entries_;
};

// At start-up, before what is installed is checked, with no other install running: puts back every
// earlier folder a killed run left set aside and removes what it left extracted beside them. A
// committed record counts as a run that did not finish while a record of the registry roots is left.
void PutBackLeftComponentSwaps();

// The product's registry root in one hive, or its uninstall entry or URL scheme, as it stood before
// the run.
struct RegistryRootCopy {
  base::HKEY hive;
  std::wstring path;
  base::RegTreeCopy copy;
};

// An earlier install's registry roots are kept in a record beside the exchanges' from before the
// run's first write to them until the product's "Version" is written or each root is put back, so
// the next run puts back what a killed run changed. While it is left, a committed record of the
// exchanges counts as a run that did not finish. False when the record cannot be written: nothing
// may then be written to the roots. With no root it can put back, the record goes.
bool KeepRegistryRoots(const std::vector<RegistryRootCopy>& roots);
// The install succeeded or rolled back: the record goes, and its going is on disk. True when no
// record is left, none having been there included.
bool ForgetRegistryRoots();
// A root is back: the record keeps the others of `roots` only, which loses that root.
bool KeepRegistryRootsBut(std::vector<RegistryRootCopy>& roots, const RegistryRootCopy& back);
// A record of the registry roots is left that holds this product's root.
bool RegistryRootsLeft();
// After PutBackLeftComponentSwaps, which reads the record first: puts back the roots a killed run left in the record,
// each hive in one transaction, and its uninstall entry and URL scheme (no other key), each dropped
// from the record once it is back.
void PutBackLeftRegistryRoots();

// The record's bytes; nullopt when a root is over the bounds a put-back takes.
std::optional<std::string> RegistryRootsRecord(const std::vector<RegistryRootCopy>& roots);
// The keys a record holds (in HKLM, HKCU and HKCR only); nullopt when it is not one whole or is over those
// bounds.
std::optional<std::vector<RegistryRootCopy>> ParseRegistryRootsRecord(std::string_view bytes);

}  // namespace engine
