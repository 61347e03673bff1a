// The user's ways to the product's feedback: the feedback group's link and the feedback web page,
// each optionally with a diagnosis: the bundle is collected and uploaded on a detached worker, and
// its remote path, the channel and the install's error codes go onto the clipboard for the user to
// paste. Called from the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sysinfo {

// Section "feedback": the hosts of the outside feedback service.
struct FeedbackSettings {
  std::string page_host = "feedback.corvane.com";         // the feedback page
  std::string avatar_host = "static.feedback.corvane.com";  // its product logos
};
void OverlaySettings(const nlohmann::json& j, FeedbackSettings& s);

// The system time in 100-ns units since 1970-01-01 UTC.
std::int64_t SystemTimeStamp();

// What the worker thread owns.
struct DiagnosisTask {
  std::string remote_path;
  std::wstring archive_path;
};
// Collects the bundle and uploads it; both results are dropped, nothing escapes.
void DiagnosisThreadProc(std::unique_ptr<DiagnosisTask> task);

// Starts a collection at most once a minute.
class DiagnosisStarter {
 public:
  using Clock = std::function<std::int64_t()>;  // 100-ns units since 1970
  explicit DiagnosisStarter(Clock clock = SystemTimeStamp) : clock_(std::move(clock)) {}

  // The remote path the bundle will arrive under. Within 60 s of the last start nothing new is
  // collected and the last start's path comes back, since nothing would ever arrive under a new one.
  std::string Start();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::int64_t last_start_ = 0;
  std::string last_remote_path_;
};
// The process's starter.
std::string StartDiagnosis();

// "kestrun/diagnosis/<local date>/<device id>/<stamp>.7z".
std::string BuildDiagnosisRemotePath(std::string_view stamp);
// Today's local date as "%Y/%m/%d".
std::string FormatLocalDate();
// "code-<result>-d0-<detail 0>-d1-...-d3-<detail 3>" of the global configuration.
std::string FormatInstallErrorCode();

// The feedback page with the device, the machine and the texts in its query, each value
// percent-encoded.
std::string BuildFeedbackPageUrl(std::string_view device_id, std::string_view product_tag, std::string_view diagnosis_text,
                                 std::string_view extra_text, std::string_view version);
// Opens the link and, when asked, starts a diagnosis and puts its description on the clipboard.
void OpenLinkWithDiagnosis(std::string_view url, bool with_diagnosis);
// Opens the feedback page; with a diagnosis its remote path is in the page's query and on the
// clipboard, without one the error codes are in the query and the clipboard is left alone.
void OpenFeedbackPage(bool with_diagnosis);
// "Diagnosis Path: ...\nChannel Id: ...\n<error text>" as CF_TEXT; a failure leaves the clipboard as
// it was (or empty) and is not reported.
void CopyDiagnosisInfoToClipboard(std::string_view remote_path, std::string_view error_text);

}  // namespace sysinfo
