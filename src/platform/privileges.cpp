/*
 * A process-wide privilege token modeled in memory. A fixed table lists every known privilege and
 * whether an elevated administrator or a standard user holds it, and whether it starts enabled.
 * The token is filled from that table on first use, under its mutex, depending on IsElevated.
 * AdjustTokenPrivilege then flips held entries, and the test accessor reads them. Names match
 * case-insensitively, but entries are stored under the table's spelling.
 */
#include "platform/privileges.h"

#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "platform/processes.h"

namespace platform {
namespace {

// A row held by neither kind of user is never in the token, so adjusting it gives
// kErrorNotAllAssigned.
struct PrivilegeDefault {
  const wchar_t* name;
  bool admin;      // held by an administrator's elevated token
  bool standard;   // held by a standard user's token
  bool enabled;    // enabled from the start when held
};

// Every privilege name the system knows, and who holds it.
constexpr PrivilegeDefault kPrivileges[] = {
    {L"SeAssignPrimaryTokenPrivilege", false, false, false},
    {L"SeAuditPrivilege", false, false, false},
    {L"SeBackupPrivilege", true, false, false},
    {L"SeChangeNotifyPrivilege", true, true, true},
    {L"SeCreateGlobalPrivilege", true, false, true},
    {L"SeCreatePagefilePrivilege", true, false, false},
    {L"SeCreatePermanentPrivilege", false, false, false},
    {L"SeCreateSymbolicLinkPrivilege", true, false, false},
    {L"SeCreateTokenPrivilege", false, false, false},
    {L"SeDebugPrivilege", true, false, false},
    {L"SeDelegateSessionUserImpersonatePrivilege", true, false, false},
    {L"SeEnableDelegationPrivilege", false, false, false},
    {L"SeImpersonatePrivilege", true, false, true},
    {L"SeIncreaseBasePriorityPrivilege", true, false, false},
    {L"SeIncreaseQuotaPrivilege", true, false, false},
    {L"SeIncreaseWorkingSetPrivilege", true, true, false},
    {L"SeLoadDriverPrivilege", true, false, false},
    {L"SeLockMemoryPrivilege", false, false, false},
    {L"SeMachineAccountPrivilege", false, false, false},
    {L"SeManageVolumePrivilege", true, false, false},
    {L"SeProfileSingleProcessPrivilege", true, false, false},
    {L"SeRelabelPrivilege", false, false, false},
    {L"SeRemoteShutdownPrivilege", true, false, false},
    {L"SeRestorePrivilege", true, false, false},
    {L"SeSecurityPrivilege", true, false, false},
    {L"SeShutdownPrivilege", true, true, false},
    {L"SeSyncAgentPrivilege", false, false, false},
    {L"SeSystemEnvironmentPrivilege", true, false, false},
    {L"SeSystemProfilePrivilege", true, false, false},
    {L"SeSystemtimePrivilege", true, false, false},
    {L"SeTakeOwnershipPrivilege", true, false, false},
    {L"SeTcbPrivilege", false, false, false},
    {L"SeTimeZonePrivilege", true, true, false},
    {L"SeTrustedCredManAccessPrivilege", false, false, false},
    {L"SeUndockPrivilege", true, true, false},
};

// towlower works one wide character at a time, so "sedebugprivilege" matches "SeDebugPrivilege".
std::wstring Fold(std::wstring_view name) {
  std::wstring out(name);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// A linear scan that folds each table name on every call. The returned pointer into the table
// gives the spelling used as the map key.
const PrivilegeDefault* Find(std::wstring_view name) {
  const std::wstring folded = Fold(name);
  for (const auto& p : kPrivileges) {
    if (Fold(p.name) == folded) return &p;
  }
  return nullptr;
}

// The token: the held privileges by name and whether each is enabled.
struct Token {
  // Guards both made and held. Every reader and writer locks it before MakeOnce.
  std::mutex mutex;
  bool made = false;
  std::map<std::wstring, bool> held;

  // Must run with the mutex held. IsElevated is read only once, so a later change is not
  // reflected.
  void MakeOnce() {
    if (made) return;
    const bool elevated = IsElevated();
    for (const auto& p : kPrivileges) {
      // The default enabled flag applies only to privileges this kind of user holds.
      if (elevated ? p.admin : p.standard) held[p.name] = p.enabled;
    }
    made = true;
  }
};

Token& OwnToken() {
  static Token& token = *new Token;  // never destroyed: threads still working at exit ask it
  return token;
}

}  // namespace

// An unknown name gives kErrorNoSuchPrivilege before any lock is taken. A known name the token
// does not hold gives kErrorNotAllAssigned. Otherwise the call returns 0. Disabling keeps the
// entry, so it can be enabled again.
std::uint32_t AdjustTokenPrivilege(std::wstring_view name, bool enable) {
  const PrivilegeDefault* privilege = Find(name);
  if (!privilege) return kErrorNoSuchPrivilege;
  Token& token = OwnToken();
  std::lock_guard lock(token.mutex);
  token.MakeOnce();
  const auto it = token.held.find(privilege->name);
  if (it == token.held.end()) return kErrorNotAllAssigned;
  it->second = enable;
  return 0;
}

// Unknown and unheld names both give nullopt. A held name gives its current enabled flag.
std::optional<bool> IsTokenPrivilegeEnabledForTesting(std::wstring_view name) {
  const PrivilegeDefault* privilege = Find(name);
  if (!privilege) return std::nullopt;
  Token& token = OwnToken();
  std::lock_guard lock(token.mutex);
  token.MakeOnce();
  const auto it = token.held.find(privilege->name);
  if (it == token.held.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
