// The machine's graphics as the product's other programs measured them: a registry cache under the
// product's Env key ("\GraphicInfo\KestrunAssistant.exe" and "\GraphicInfo\dxdiag.exe", HKCU first,
// then HKLM), read once per process into the GraphicInfoDetector. Beside it the OpenGL demo check:
// the product's "opengl_checker.exe" runs once in the background until its exit code is stored as
// "OpenglDemoResult".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace sysinfo {

class GraphicInfoDetector {
 public:
  // The process-wide detector, read from the cache on the first call. It is never destroyed:
  // detached report threads may still read it while the process exits.
  static GraphicInfoDetector& Instance();

  // Marks the information complete and wakes every waiting thread.
  void FetchOpenglInfo();
  // Returns at once: the fields are complete from construction.
  void WaitOpenglInfo() const {}

  void LoadOpenglInfo();
  void LoadSecondCardInfo();

  // Written only while loading; read without the lock afterwards.
  bool done = false;
  std::int32_t opengl_major = 0;
  std::int32_t opengl_minor = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version;
  std::string vendor_class;
  std::string driver_version;
  std::string driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  std::int32_t card_count = 0;

  GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN" from the OpenGL vendor and renderer
// (case-sensitive, the first hit in that order; Microsoft in any case).
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer);
bool IsMicrosoftAdapter(std::string_view text);
// Substring test on byte-wise lower-cased copies.
bool ContainsNoCaseA(std::string_view text, std::string_view part);

inline constexpr std::int32_t kOpenglDemoNotRun = -10240;

// The stored demo result; kOpenglDemoNotRun when none is stored, and then the background check is
// started (once per process).
std::int32_t GetOpenglDemoResult();
// The check itself: runs the checker from the product's version folder, waits for it and stores its
// exit code (or the Win32 code of its start). A stored 0, a version that is no version folder name
// and a missing checker run nothing and store nothing.
std::int32_t RunOpenglDemoCheck();
// The background thread's body: the check, at most once per process.
void StartOpenglDemoCheckOnce();

}  // namespace sysinfo
