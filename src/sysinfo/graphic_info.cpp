/*
 * Serves graphics facts that other programs cached in the registry, and runs the OpenGL demo
 * check. The process-wide GraphicInfoDetector fills its public fields in its constructor from two
 * cache keys under the product's Env key. Each value is read from HKCU, falling back to HKLM. The
 * detector also derives a vendor class from the OpenGL vendor and renderer texts.
 * GetOpenglDemoResult returns a result stored in HKLM. When none is stored, it starts one detached
 * thread that runs the checker, waits for it and records its exit code for later calls.
 */
#include "sysinfo/graphic_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "machine/process_util.h"
#include "platform/paths.h"
#include "platform/thread_start.h"
#include "sysinfo/version_folder.h"

namespace sysinfo {
namespace {

constexpr wchar_t kAssistantSubkey[] = L"\\GraphicInfo\\KestrunAssistant.exe";
constexpr wchar_t kDxdiagSubkey[] = L"\\GraphicInfo\\dxdiag.exe";
constexpr wchar_t kDemoResultValue[] = L"OpenglDemoResult";

// Concatenates without a separator, so the subkey constants carry their own leading backslash.
std::wstring CacheKey(const wchar_t* subkey) { return app::MultiInst::Instance().GetEnvKeyPath() + subkey; }

// A text from HKCU, else from HKLM when that gives an empty text.
std::string ReadCachedText(const std::wstring& key, const wchar_t* name) {
  std::wstring text = base::RegGetString(base::HKEY_CURRENT_USER, key, name, L"");
  // An empty text counts as missing, so an HKCU value that is present but empty still falls back
  // to HKLM.
  if (text.empty()) text = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, name, L"");
  return base::WideToUtf8(text);
}

// A number from HKCU, else from HKLM when that gives 0; truncated to 32 bits.
std::int32_t ReadCachedNumber(const std::wstring& key, const wchar_t* name) {
  std::uint64_t value = base::RegGetQword(base::HKEY_CURRENT_USER, key, name, 0);
  // A stored 0 in HKCU reads like an absent value and falls through to HKLM.
  if (value == 0) value = base::RegGetQword(base::HKEY_LOCAL_MACHINE, key, name, 0);
  // Truncation keeps the low 32 bits, so a stored 4,294,967,298 reads as 2.
  return static_cast<std::int32_t>(value);
}

std::int32_t StoredDemoResult(std::int32_t default_value) {
  // The default is sign-extended to 64 bits and cast back, so an absent value returns it
  // unchanged. Only HKLM is read here.
  return static_cast<std::int32_t>(base::RegGetQword(base::HKEY_LOCAL_MACHINE,
                                                     app::MultiInst::Instance().GetEnvKeyPath(), kDemoResultValue,
                                                     static_cast<std::uint64_t>(static_cast<std::int64_t>(default_value))));
}

// The background check's result; nothing reads it.
std::atomic<std::int32_t> demo_check_result{kOpenglDemoNotRun};

}  // namespace

GraphicInfoDetector::GraphicInfoDetector() {
  LoadOpenglInfo();
  LoadSecondCardInfo();
}

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  // Created once through a thread-safe local static and never deleted, so no destructor runs at
  // process exit.
  static GraphicInfoDetector* const detector = new GraphicInfoDetector();
  return *detector;
}

void GraphicInfoDetector::FetchOpenglInfo() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so a waiter that checks done under the same mutex cannot miss the
    // change. Waiters are notified after the lock is released.
    done = true;
  }
  done_changed_.notify_all();
}

void GraphicInfoDetector::LoadOpenglInfo() {
  // The mutex is held for the whole read, so the fields of one cache key are replaced together.
  std::lock_guard lock(mutex_);
  const std::wstring key = CacheKey(kAssistantSubkey);
  opengl_vendor = ReadCachedText(key, L"OpenglVendor");
  opengl_renderer = ReadCachedText(key, L"OpenglRenderer");
  opengl_version = ReadCachedText(key, L"OpenglVersion");
  opengl_major = ReadCachedNumber(key, L"OpenglMajorVersion");
  opengl_minor = ReadCachedNumber(key, L"OpenglMinorVersion");
  // Classified after both texts are read. An empty cache joins to " " and gives "UNKNOWN".
  vendor_class = ClassifyGpuVendor(opengl_vendor, opengl_renderer);
}

void GraphicInfoDetector::LoadSecondCardInfo() {
  std::lock_guard lock(mutex_);
  const std::wstring key = CacheKey(kDxdiagSubkey);
  driver_version = ReadCachedText(key, L"OpenglDriverVersion");
  driver_publish_date = ReadCachedText(key, L"OpenglDriverPublishDate");
  second_vendor = ReadCachedText(key, L"SecondGCVendor");
  second_renderer = ReadCachedText(key, L"SecondGCRenderer");
  second_driver_version = ReadCachedText(key, L"SecondGCDriverVersion");
  second_driver_publish_date = ReadCachedText(key, L"SecondGCDriverPublishDate");
  const std::int32_t count = ReadCachedNumber(key, L"GraphicCardCount");
  // A missing or zero count is reported as one card.
  card_count = count == 0 ? 1 : count;
}

std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer) {
  // Vendor and renderer are searched as one text joined by a space, so a hit in either counts.
  std::string joined(vendor);
  joined += ' ';
  joined += renderer;
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"NVIDIA", "NVIDIA"}, {"AMD", "AMD"},     {"ATI", "AMD"},
      {"Radeon", "AMD"},    {"Intel", "Intel"}, {"Qualcomm", "Qualcomm"},
  };
  // The first matching word in table order wins. Vendor "ATI Technologies" with renderer "Radeon"
  // gives "AMD"; a text containing both "Intel" and "NVIDIA" gives "NVIDIA".
  for (const auto& [word, vendor_class] : kWords) {
    if (joined.find(word) != std::string::npos) return std::string(vendor_class);
  }
  // Only this last test ignores case; the table's words must match exactly.
  return IsMicrosoftAdapter(joined) ? "Microsoft" : "UNKNOWN";
}

bool IsMicrosoftAdapter(std::string_view text) { return ContainsNoCaseA(text, "Microsoft"); }

bool ContainsNoCaseA(std::string_view text, std::string_view part) {
  const auto lowered = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Both sides are lowered the same way. An empty part is found in any text.
  return lowered(text).find(lowered(part)) != std::string::npos;
}

std::int32_t GetOpenglDemoResult() {
  const std::int32_t stored = StoredDemoResult(kOpenglDemoNotRun);
  // A result stored by any earlier run is returned without starting anything.
  if (stored != kOpenglDemoNotRun) return stored;
  static std::once_flag started;
  // call_once limits this process to one detached thread, and StartOpenglDemoCheckOnce keeps its
  // own once guard as well.
  std::call_once(started, [] { std::thread(platform::WithSignalStack(StartOpenglDemoCheckOnce)).detach(); });
  return kOpenglDemoNotRun;
}

std::int32_t RunOpenglDemoCheck() {
  // A stored 0 stops the check. Here an absent value reads as 1, so the check proceeds.
  if (StoredDemoResult(1) == 0) return 0;
  const auto& inst = app::MultiInst::Instance();
  const std::wstring folder = inst.GetVersionFolder(1, false);
  // The version text may come from HKCU, which the user writes, and this program runs elevated: only
  // a plain version folder name may pick the program it starts.
  if (!IsVersionFolderName(base::WideToUtf8(platform::PathFileName(folder)))) return 0;
  const std::wstring checker = platform::PathJoin(folder, L"opengl_checker.exe");
  if (platform::HostPathError(checker) != 0) return 0;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(platform::HostPath(checker), ec);
  // symlink_status does not follow links. A missing entry or a status error skips the run and
  // stores nothing.
  if (ec || !std::filesystem::exists(status)) return 0;
  const auto result = static_cast<std::int32_t>(
      machine::ShellExecuteAndWait(checker, L"", true, folder, machine::kSwHide, platform::kWaitInfinite));
  app::RecordMachineState(inst.GetEnvKeyPath(), kDemoResultValue,
                          static_cast<std::uint64_t>(static_cast<std::int64_t>(result)));
  return result;
}

void StartOpenglDemoCheckOnce() {
  static std::once_flag ran;
  // The second once guard also covers direct calls, so the check runs at most once even if called
  // outside GetOpenglDemoResult.
  std::call_once(ran, [] { demo_check_result = RunOpenglDemoCheck(); });
}

}  // namespace sysinfo
