/*
 * Leads the user to feedback. OpenFeedbackPage and OpenLinkWithDiagnosis open a browser link and,
 * when asked, start a diagnosis and put its description on the clipboard. StartDiagnosis goes
 * through one process-wide DiagnosisStarter. Within 60 s of its last start it returns the previous
 * remote path; otherwise it hands a DiagnosisTask to a detached thread that writes an archive into
 * the temp folder and uploads it. BuildFeedbackPageUrl assembles the page link from the feedback
 * settings, the CPU brand, display adapter names, memory size, versions and the caller's texts,
 * URL-encoding each query value.
 */
#include "sysinfo/feedback.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/clipboard.h"
#include "machine/process_util.h"
#include "machine/system_probe.h"
#include "platform/clipboard.h"
#include "platform/display_adapters.h"
#include "platform/memory_status.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/thread_start.h"
#include "sysinfo/diagnosis.h"

namespace sysinfo {
namespace {

constexpr std::int64_t kDiagnosisInterval = 600000000;  // 60 s in 100-ns units

// Opens a link in the browser without waiting; a failure is ignored.
void OpenLink(std::string_view url) {
  machine::ShellExecuteAndWait(base::Utf8ToWide(url), L"", false, L"", machine::kSwShowNormal, 0);
}

// Empty texts become the literal "null" so every pipe-separated customInfo slot is filled. For
// example, OpenFeedbackPage's empty extra text yields
// "kestrun-install|<diagnosis>|null|null|null|0".
std::string OrNull(std::string_view text) { return text.empty() ? std::string("null") : std::string(text); }

// The display adapters' names, each once, in byte order, joined by ";".
std::string AdapterNames() {
  // The std::set both drops repeated names and orders them. Adapters reported as "B", "A", "B"
  // join to "A;B".
  std::set<std::string> names;
  platform::DisplayDeviceW device;
  // Enumeration stops at the first index for which EnumDisplayDevicesW reports no device.
  for (std::uint32_t i = 0; platform::EnumDisplayDevicesW(i, device); ++i) names.insert(base::WideToUtf8(device.device_string));
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ";") + name;
  return joined;
}

}  // namespace

void OverlaySettings(const nlohmann::json& j, FeedbackSettings& s) {
  platform::OverlayHost(j, "page_host", s.page_host);
  platform::OverlayHost(j, "avatar_host", s.avatar_host);
}

namespace {
// Registers the section during static initialization. The constant is never read; only the
// registration call matters.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<FeedbackSettings>("feedback");
}  // namespace

std::int64_t SystemTimeStamp() {
  using namespace std::chrono;
  return duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch()).count();
}

void DiagnosisThreadProc(std::unique_ptr<DiagnosisTask> task) {
  // A throw on a detached thread would end the process.
  try {
    // Upload runs only when collection returned without throwing. Any exception from either step
    // ends in the log below.
    CollectDiagnosis(task->archive_path, {});
    Upload(task->remote_path, task->archive_path);
  } catch (const std::exception& e) {
    base::Log("diagnosis failed: {}", e.what());
  } catch (...) {
    base::Log("diagnosis failed");
  }
}

std::string DiagnosisStarter::Start() {
  std::lock_guard lock(mutex_);
  // Integer division decides the throttle. With a last start of 0, a clock of 599,999,999 gives 0
  // and returns the cached path, while 600,000,000 gives 1 and starts anew. A clock that moved
  // backwards also gives at most 0. An empty cached path, as before the first start, always starts
  // a collection.
  if ((clock_() - last_start_) / kDiagnosisInterval <= 0 && !last_remote_path_.empty()) return last_remote_path_;
  last_start_ = clock_();
  // The same stamp names both the remote file and the local archive, which ties the upload to its
  // archive.
  const std::string stamp = std::to_string(last_start_);
  last_remote_path_ = BuildDiagnosisRemotePath(stamp);
  auto task = std::make_unique<DiagnosisTask>();
  task->remote_path = last_remote_path_;
  task->archive_path = platform::PathJoin(app::GetTempSubfolder(app::TempFolderId::kRoot),
                                          base::Utf8ToWide(fmt::format("KestrunDiagnosis-{}.7z", stamp)));
  try {
    // The task is moved into the thread, which owns it until DiagnosisThreadProc returns. If
    // thread creation throws, the error is only logged and the path is still cached and returned.
    std::thread(platform::WithSignalStack(DiagnosisThreadProc), std::move(task)).detach();
  } catch (const std::system_error& e) {
    base::Log("start diagnosis thread failed: {}", e.what());
  }
  return last_remote_path_;
}

std::string StartDiagnosis() {
  // One starter per process, so the 60 s throttle spans every caller.
  static DiagnosisStarter starter;
  return starter.Start();
}

std::string BuildDiagnosisRemotePath(std::string_view stamp) {
  return fmt::format("kestrun/diagnosis/{}/{}/{}.7z", FormatLocalDate(), VwmiciOaohim::YhjqrtOzujbxRv(), stamp);
}

std::string FormatLocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared static one.
  localtime_r(&now, &local);
  char text[32] = {};
  // The 32-byte buffer holds "YYYY/MM/DD" and its NUL with room to spare.
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

std::string FormatInstallErrorCode() {
  const auto& config = app::GetGlobalConfig();
  // Each atomic is loaded separately, so the five codes are read one after another rather than as
  // one snapshot.
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", config.error_code.load(), config.detail_code_0.load(),
                     config.detail_code_1.load(), config.detail_code_2.load(), config.detail_code_3.load());
}

std::string BuildFeedbackPageUrl(std::string_view device_id, std::string_view product_tag, std::string_view diagnosis_text,
                                 std::string_view extra_text, std::string_view version) {
  const auto settings = platform::LoadSettings<FeedbackSettings>("feedback");
  const std::string nickname =
      fmt::format("{}{}", base::WideToUtf8(L"隐士"), device_id.substr(device_id.size() - std::min<size_t>(4, device_id.size())));
  const std::string avatar =
      fmt::format("\"https://{}/static/desktop/img/products/def-product-logo.png\"", settings.avatar_host);

  int vendor = 0;
  std::string brand;
  machine::GetCpuVendor(vendor, brand);
  platform::MemoryStatus memory;
  // The right shift by 30 gives whole GiB rounded down, so 17,179,869,184 bytes gives 16. A failed
  // memory query reports 0.
  const std::uint64_t total_gib = platform::GlobalMemoryStatusEx(memory) ? memory.total_physical >> 30 : 0;
  const std::string client_info = fmt::format("{}|{}|{}", brand, AdapterNames(), total_gib);

  const auto& inst = app::MultiInst::Instance();
  // A version passed by the caller wins. Otherwise the main version, installed version 1 and a
  // fixed tag are joined by pipes.
  const std::string client_version =
      !version.empty() ? std::string(version)
                       : fmt::format("{}|{}|Corvane", base::WideToUtf8(inst.GetVersion()), base::WideToUtf8(inst.GetInstalledVersion(1)));
  const std::string custom_info =
      fmt::format("{}|{}|{}|null|null|0", OrNull(product_tag), OrNull(diagnosis_text), OrNull(extra_text));

  using base::UrlEncode;
  // Every query value is URL-encoded, including the quoted avatar URL and the "windows|" OS text.
  return fmt::format("https://{}/product/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}&osVersion={}&customInfo={}",
                     settings.page_host, "440012", UrlEncode(nickname), UrlEncode(avatar), UrlEncode(device_id),
                     UrlEncode(client_info), UrlEncode(client_version), UrlEncode("windows|" + machine::GetOsVersion()),
                     UrlEncode(custom_info));
}

void OpenLinkWithDiagnosis(std::string_view url, bool with_diagnosis) {
  // The link is opened first; the diagnosis starts only when asked, and its description then goes
  // to the clipboard.
  OpenLink(url);
  if (!with_diagnosis) return;
  const std::string remote_path = StartDiagnosis();
  CopyDiagnosisInfoToClipboard(remote_path, FormatInstallErrorCode());
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string diagnosis_text;
  if (with_diagnosis) {
    // With a diagnosis, the page's diagnosis slot carries the remote path, and the error codes go
    // only to the clipboard.
    diagnosis_text = StartDiagnosis();
    CopyDiagnosisInfoToClipboard(diagnosis_text, FormatInstallErrorCode());
  } else {
    diagnosis_text = FormatInstallErrorCode();
  }
  // An install configuration without a version passes an empty text, so BuildFeedbackPageUrl
  // composes its own version string.
  const std::string version = app::GetGlobalConfig().GetInstallConfig().version.value_or(std::string());
  OpenLink(BuildFeedbackPageUrl(VwmiciOaohim::YhjqrtOzujbxRv(), "kestrun-install", diagnosis_text, "", version));
}

void CopyDiagnosisInfoToClipboard(std::string_view remote_path, std::string_view error_text) {
  using base::clipboard::ClipboardException;
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                       app::MultiInst::Instance().GetChannelId(), error_text);
  try {
    // The guard's opened and memory fields are set as each step succeeds and cleared once the
    // clipboard owns the data.
    base::clipboard::ClipboardGuard guard;
    if (const unsigned error = platform::OpenClipboard(); error != 0) {
      throw ClipboardException("OpenClipboard fail", static_cast<int>(error));
    }
    guard.opened = true;
    platform::EmptyClipboard();
    try {
      guard.memory.emplace(text.size() + 1, '\0');  // the text and its NUL
    } catch (const std::bad_alloc&) {
      throw ClipboardException("GlobalAlloc fail", static_cast<int>(platform::kErrorNotEnoughMemory));
    }
    // Copies the text over the zero-filled buffer and leaves its final NUL in place.
    guard.memory->replace(0, text.size(), text);
    if (const unsigned error = platform::SetClipboardData(platform::kClipboardText, *guard.memory); error != 0) {
      throw ClipboardException("SetClipboardData fail", static_cast<int>(error));
    }
    guard.memory.reset();  // the clipboard's now
    guard.opened = false;
    platform::CloseClipboard();
  } catch (const ClipboardException&) {
    // The user pastes what the clipboard holds; nothing more can be done here.
  }
}

}  // namespace sysinfo
