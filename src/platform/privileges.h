// The privileges of this process's token, kept by the layer per process. An elevated process holds
// the privileges an administrator's elevated token holds, a non-elevated one the few a standard
// user's token holds; as on Windows most are disabled until the process enables them. The set is
// fixed from the elevation when the process first asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;

// AdjustTokenPrivileges for one privilege named as LookupPrivilegeValueW knows it (case does not
// matter): 0 when it is now enabled or disabled as asked; kErrorNotAllAssigned when the token does
// not hold it; kErrorNoSuchPrivilege for a name that is no privilege.
std::uint32_t AdjustTokenPrivilege(std::wstring_view name, bool enable);

// Whether the token's privilege is enabled; none when the token does not hold it.
std::optional<bool> IsTokenPrivilegeEnabledForTesting(std::wstring_view name);

}  // namespace platform
