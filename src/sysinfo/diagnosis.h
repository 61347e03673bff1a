// The diagnosis bundle: one 7z archive holding a description of the machine and of the product's
// running processes ("diagnosis.log"), the system's and the user's event logs of the last 72 hours,
// labelled copies of the product's logs and optional extra files; and its upload to the diagnosis
// back end. Both block; the feedback page runs them on a worker thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

struct DiagnosisUploadResult {
  bool success = false;
  std::string message;  // always empty
};

// Extra files of this size or more are not bundled.
inline constexpr std::uint64_t kMaxExtraFileBytes = 52428800;

// Builds the archive from a fresh work folder "KestrunDiagnosis" beside it, which is removed again
// at the end. True when the archive was written, false when the archive library failed. One
// collection runs at a time: a second caller waits for the first (they share the work folder and
// the system CPU reference of the diagnosis log).
bool CollectDiagnosis(std::wstring_view archive_path, const std::vector<std::wstring>& extra_files);
// Writes "diagnosis.log" (lines ending CR LF, each written when made) into the folder.
void WriteDiagnosisLog(std::wstring_view work_folder);
// Writes "Application.evtx" and "System.evtx" into the folder; a failed export prints its error
// code on standard output and leaves its file out.
void ExportEventLogs(std::wstring_view work_folder);
// The packing listing's step: a regular file's path joins the files to pack.
void AddRegularFile(const std::wstring& path, std::vector<std::wstring>& files);
// Posts the archive to the back end's "/upload/callback_log" under the remote path; failure when
// there is no archive (then nothing is sent), on a transport error or a status of 400 or above.
DiagnosisUploadResult Upload(std::string_view remote_path, std::wstring_view archive_path);

}  // namespace sysinfo
