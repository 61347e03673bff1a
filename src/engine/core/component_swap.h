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
  // Puts the staged folder at the component's name in one step; the earlier folder, if any, is then
  // at the staged name.
  bool SwapIn(const std::wstring& folder);
  // The install succeeded whole up to its last write: the record says the new folders stay. The
  // set-aside folders stay too until Finish, so a failure of that write still rolls back whole.
  bool Commit();
  // Removes the set-aside folders and the record.
  void Finish();
  // The roll-back: each earlier folder back at its name, what this run extracted removed.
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
// earlier folder a killed run left set aside and removes what it left extracted beside them.
void PutBackLeftComponentSwaps();

// The product's registry root in one hive as it stood before the run.
struct RegistryRootCopy {
  base::HKEY hive;
  std::wstring path;
  base::RegTreeCopy copy;
};

// An earlier install's registry roots are kept in a record beside the exchanges' from before the
// run's first write to them until the install has succeeded or rolled back, so the next run puts
// back what a killed run changed. False when the record cannot be written: nothing may then be
// written to the roots.
bool KeepRegistryRoots(const std::vector<RegistryRootCopy>& roots);
// The install succeeded or rolled back: the record goes.
void ForgetRegistryRoots();
// With PutBackLeftComponentSwaps: puts back the roots a killed run left in the record, each hive in
// one transaction, and removes the record once they are back.
void PutBackLeftRegistryRoots();

// The record's bytes; nullopt when a root is over the bounds a put-back takes.
std::optional<std::string> RegistryRootsRecord(const std::vector<RegistryRootCopy>& roots);
// The roots a record holds (the two hives only); nullopt when it is not one whole or is over those
// bounds.
std::optional<std::vector<RegistryRootCopy>> ParseRegistryRootsRecord(std::string_view bytes);

}  // namespace engine
