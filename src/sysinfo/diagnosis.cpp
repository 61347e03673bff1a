/*
 * Builds the diagnosis bundle and uploads it. CollectDiagnosis holds one mutex for the whole run.
 * It clears the archive and a work folder beside it, then fills the folder with diagnosis.log, the
 * event-log exports, labelled log copies and extra files. It packs the folder's top-level regular
 * files with the 7z library and removes the folder. The log's last line uses a CPU reference kept
 * across runs, so its load covers the time since the previous log. Upload posts an existing
 * archive as multipart to the back end.
 */
#include "sysinfo/diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/multi_inst.h"
#include "archive/bit7z.h"
#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/process_util.h"
#include "machine/system_probe.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "platform/display_adapters.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_by_id.h"
#include "platform/safe_files.h"
#include "sysinfo/diagnosis_logs.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/machine_description.h"
#include "sysinfo/process_measures.h"

namespace sysinfo {
namespace {

// Collections share the work folder and the system CPU reference.
std::mutex& CollectionMutex() {
  // A function-local static is built on first use, whatever the order in which other statics
  // start.
  static std::mutex mutex;
  return mutex;
}

// The machine's summed busy and idle times at the previous diagnosis log, in 100-ns units.
struct SystemCpuReference {
  std::mutex mutex;
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
SystemCpuReference& CpuReference() {
  static SystemCpuReference reference;
  return reference;
}

// The machine's CPU load in percent since the previous diagnosis log (since start-up for the first);
// -1 when the times cannot be read.
int SystemCpuUsage() {
  const auto times = platform::GetSystemTimes();
  if (!times) return -1;
  auto& reference = CpuReference();
  std::lock_guard lock(reference.mutex);
  const std::uint64_t total = times->kernel + times->user;
  // On the first call the reference is zero, so the deltas cover everything since start-up. For
  // example, a total delta of 1000 with an idle delta of 250 gives a ratio of 0.25 and a result of
  // 75.
  const std::uint64_t delta_total = total - reference.total;
  const std::uint64_t delta_idle = times->idle - reference.idle;
  const float ratio = delta_total == 0 ? 0.0f : static_cast<float>(delta_idle) / static_cast<float>(delta_total);
  reference.total = total;
  reference.idle = times->idle;
  // The cast truncates, so 74.9 is reported as 74.
  return static_cast<int>((1.0f - ratio) * 100.0f);
}

// The log's lines, each ended with CR LF and written at once.
class LogLines {
 public:
  // O_TRUNC replaces a previous log, and 0600 leaves it to the owner. A failed open keeps fd_
  // negative, so ok() is false.
  explicit LogLines(std::wstring_view path) : fd_(platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~LogLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Partial writes are resumed and EINTR is retried. Any other error, or a zero-byte write,
  // silently drops the rest of the line.
  void Line(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string ProcessLine(std::wstring_view name, std::int32_t cpu, std::uint64_t private_kb) {
  return fmt::format("{} cpu:{} private memory:{}", base::WideToAnsi(name), cpu, private_kb);
}

void WriteProcessLines(LogLines& log) {
  std::set<std::uint32_t> listed;
  for (const wchar_t* name : {L"KobuxHeadless.exe", L"Kestrun.exe", L"KestrunStore.exe"}) {
    // CPU is sampled for one process id, while private memory is summed over every process of that
    // name.
    const std::uint32_t id = machine::FindProcessIdByName(name);
    std::uint64_t private_kb = 0;
    for (const auto& process : machine::FindProcessIdsByName(name)) private_kb += GetProcessPrivateKb(process);
    log.Line(ProcessLine(name, GetProcessCpuUsage(id), private_kb));
    listed.insert(id);
  }
  // The chat hosts count only when they run from the product's folders.
  for (const wchar_t* name : {L"TalkivAppEx.exe", L"TalkivAppHost.exe"}) {
    for (const auto& process : machine::FindProcessIdsByName(name)) {
      std::wstring image;
      // A non-zero result means the image path could not be read, and that process is skipped. The
      // "Kestrun" match is a case-sensitive substring of the ANSI path.
      if (process.QueryImagePath(image) != 0 || base::WideToAnsi(image).find("Kestrun") == std::string::npos) continue;
      const auto id = static_cast<std::uint32_t>(process.id());
      log.Line(ProcessLine(name, GetProcessCpuUsage(id), GetProcessPrivateKb(process)));
      listed.insert(id);
    }
  }
  // Samplers for processes not listed this time are dropped, so stale per-process CPU state does
  // not pile up.
  PruneCpuSamplers(listed);
}

// "7za.dll" of the product's version folder, else the installer's own copy (the administrator's
// when elevated: the user's copy is never loaded as root).
std::wstring ArchiveLibraryPath() {
  const std::wstring beside_product =
      platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, true), L"7za.dll");
  if (platform::PathExists(beside_product)) return beside_product;
  return platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources), L"7za.dll");
}

// The work folder's regular files (one level) into a flat archive.
bool PackWorkFolder(std::wstring_view work_folder, std::wstring_view archive_path) {
  try {
    const bit7z::Bit7zLibrary library(ArchiveLibraryPath());
    const bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
    std::vector<std::wstring> files;
    // Only one level is packed; AddRegularFile drops folders and anything that is not a regular
    // file.
    for (const auto& name : platform::ListDirectory(work_folder)) AddRegularFile(platform::PathJoin(work_folder, name), files);
    std::vector<bit7z::BitInputItem> items;
    for (auto& file : files) items.push_back({std::move(file), {}});
    compressor.compress(items, archive_path);
    return true;
  } catch (const bit7z::BitException&) {
    return false;
  }
}

}  // namespace

void AddRegularFile(const std::wstring& path, std::vector<std::wstring>& files) {
  if (platform::IsRegularFile(path)) files.push_back(path);
}

void WriteDiagnosisLog(std::wstring_view work_folder) {
  // If the log cannot be opened, nothing is written and the bundle has no diagnosis.log.
  LogLines log(platform::PathJoin(work_folder, L"diagnosis.log"));
  if (!log.ok()) return;
  const auto& inst = app::MultiInst::Instance();

  int vendor = 0;
  std::string brand;
  machine::GetCpuVendor(vendor, brand);
  log.Line("CPU: " + brand);
  log.Line("windows version: " + machine::GetOsVersion());

  log.Line("GPU: ");
  std::set<std::string> adapters;
  platform::DisplayDeviceA device;
  // The set drops adapters reported twice under the same name and sorts the rest.
  for (std::uint32_t i = 0; platform::EnumDisplayDevicesA(i, device); ++i) adapters.insert(device.device_string);
  for (const auto& name : adapters) log.Line(name);

  log.Line("MainVersion: " + base::WideToUtf8(inst.GetVersion()));
  log.Line("KestrunVersion: " + base::WideToUtf8(inst.GetInstalledVersion(1)));
  log.Line("ImageVersion: " + base::WideToUtf8(inst.GetInstalledVersion(3)));
  log.Line("KobuxVersion: " + base::WideToUtf8(inst.GetInstalledVersion(2)));
  log.Line("GUID: " + VwmiciOaohim::YhjqrtOzujbxRv());
  log.Line(fmt::format("ChannelId: {}", inst.GetChannelId()));

  log.Line("env detect desc: ");
  // This blocks until the OpenGL details are known, so the environment description includes them.
  GraphicInfoDetector::Instance().WaitOpenglInfo();
  for (const auto& [key, value] : GetEnvDetectDesc()) log.Line(base::WideToAnsi(key + L": " + value));

  WriteProcessLines(log);
  // Kept last because the reading moves the shared CPU reference forward.
  log.Line(fmt::format("system cpu usage:{}", SystemCpuUsage()));
}

void ExportEventLogs(std::wstring_view work_folder) {
  // 72 hours × 3600 s × 1000 ms = 259200000 ms back from now.
  static constexpr wchar_t kQuery[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";
  for (const wchar_t* channel : {L"Application", L"System"}) {
    const std::uint32_t error = platform::EvtExportLog(
        channel, kQuery, platform::PathJoin(work_folder, std::wstring(channel) + L".evtx"), platform::kEvtExportLogChannelPath);
    if (error != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(error));
      std::fflush(stdout);
    }
  }
}

bool CollectDiagnosis(std::wstring_view archive_path, const std::vector<std::wstring>& extra_files) {
  std::lock_guard lock(CollectionMutex());
  // The old archive is gone before anything is packed, so a failed run cannot leave it in place.
  if (platform::PathExists(archive_path)) platform::RemoveAll(archive_path);
  const std::wstring work_folder = platform::PathJoin(platform::PathParent(archive_path), L"KestrunDiagnosis");
  // Leftovers from an interrupted earlier run are cleared before the private folder is made.
  platform::RemoveAll(work_folder);
  // Private: the copies may hold what only the elevated installer could read.
  platform::CreatePrivateDirectory(work_folder);

  WriteDiagnosisLog(work_folder);
  ExportEventLogs(work_folder);
  CollectComponentSetupLogs(work_folder);
  const std::wstring product_folder = app::MultiInst::Instance().GetInstallFolder(1, true);
  CollectProductVersionLogs(product_folder, work_folder);
  CollectAssistantVersionLogs(work_folder);
  CollectRenderLogs(product_folder, work_folder);
  // Copies never overwrite a name already taken, so these earlier sources win over later ones with
  // the same labelled name.
  CollectFixedLogsBeforeTemp(work_folder);
  CollectTempLogs(work_folder);
  CollectFixedLogsAfterTemp(work_folder);
  for (const auto& file : extra_files) {
    const auto size = platform::FileSize(file);
    // Files whose size cannot be read are skipped, and the limit is strict: a file of exactly
    // kMaxExtraFileBytes is left out.
    if (size && *size < kMaxExtraFileBytes) {
      // Extra files keep their bare name without a label; of two with the same name, the first is
      // kept.
      platform::CopyFileTo(file, platform::PathJoin(work_folder, platform::PathFileName(file)), false);
    }
  }

  const bool packed = PackWorkFolder(work_folder, archive_path);
  // The work folder is removed whether or not packing succeeded.
  platform::RemoveAll(work_folder);
  return packed;
}

DiagnosisUploadResult Upload(std::string_view remote_path, std::wstring_view archive_path) {
  DiagnosisUploadResult result;
  // With no archive, no request is made and success stays false.
  if (!platform::PathExists(archive_path)) return result;
  // The remote path goes in as it is: its slashes stay slashes.
  const std::string url = net::ApiBaseUrl() + "/upload/callback_log?remote_path=" + std::string(remote_path);
  const net::HttpResult reply = net::HttpUploadMultipart(url, archive_path);
  if (net::TransferFailed(reply)) {
    base::Log("upload diagnosis fail, error code [{}], http code [{}]", reply.error_code, reply.http_code);
    return result;
  }
  // The message is never filled; only the flag reports the outcome.
  result.success = true;
  return result;
}

}  // namespace sysinfo
