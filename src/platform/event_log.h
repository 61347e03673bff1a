// The machine's event logs as the event log service exports them: the channel "System" is the
// host's system journal, "Application" the Windows user's own journal. An export runs the journal
// program of setting "platform.journalctl" by argv, never through a shell, and writes its records
// in the journal's export format.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kEvtExportLogChannelPath = 1;

// EvtExportLog on the local machine: the events of the channel that the query selects into a new
// file at `target_path` (a link there is refused). The query's only condition that counts is
// "timediff(@SystemTime) <= <ms>", the events of the last <ms> milliseconds; without it every event
// is exported. 0, or the Win32 code of the failure: 2 when the journal program is missing, 87 for
// an unknown channel or flag, 31 when the program fails, takes longer than the setting
// "platform.journal_export_ms" or writes more than 1 GiB (it is killed; the file is removed).
std::uint32_t EvtExportLog(std::wstring_view channel, std::wstring_view query, std::wstring_view target_path,
                           std::uint32_t flags);

}  // namespace platform
