/*
 * Installs an unhandled-exception filter that reports a crash through the reporter on the crashing
 * thread itself, in two reports. The first carries only the code with type "0". The second
 * switches to type "1" and adds the faulting module with its base and the address, plus one
 * module-relative entry per stack frame. DescribeCrashModule resolves addresses through dladdr.
 * After reporting, the filter sleeps and then passes the exception on, so the process still goes
 * down.
 */
#include "sysinfo/crash_filter.h"

#include <dlfcn.h>

#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "report/reporter.h"

namespace sysinfo {
namespace {

constexpr char kCrashEvent[] = "installer_crash";
constexpr auto kReportGrace = std::chrono::milliseconds(2000);

const void* AsPointer(std::uintptr_t address) { return reinterpret_cast<const void*>(address); }

}  // namespace

CrashModule DescribeCrashModule(std::uintptr_t address) {
  Dl_info info{};
  // A zero address, a failed lookup or an empty file name all give "Unknown" with base 0.
  if (address == 0 || ::dladdr(AsPointer(address), &info) == 0 || !info.dli_fname || !*info.dli_fname) {
    return {"Unknown", 0};
  }
  const std::string_view path = info.dli_fname;
  // Both separators count, and a path without one is taken whole.
  const auto slash = path.find_last_of("\\/");
  return {std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)),
          reinterpret_cast<std::uintptr_t>(info.dli_fbase)};
}

std::int32_t CrashFilter(const platform::ExceptionPointers* pointers) {
  const platform::ExceptionRecord& record = *pointers->record;
  // Straight to the SDK on this thread: the queue's worker may be the thread that crashed.
  kestrun_report::Reporter& reporter = kestrun_report::Reporter::Instance();
  net::EventParams params{{"code", std::to_string(record.code)}, {"type", "0"}};
  reporter.ReportDirect(kCrashEvent, params);
  base::Log("Crash detected! Code: 0x{:X}, Address: {}", record.code, AsPointer(record.address));
  const CrashModule module = DescribeCrashModule(record.address);
  base::Log("Module: {} Base: {}", module.name, AsPointer(module.base));
  // The same map is reused, so the second report still carries "code".
  params["type"] = "1";
  params["extra_code"] = fmt::format("{}|{}|{}", module.name, AsPointer(module.base), AsPointer(record.address));
  base::Log("frames {}", record.frame_count);
  // Frames stop at kMaxCrashFrames even when frame_count is larger.
  for (std::size_t i = 0; i < record.frame_count && i < platform::kMaxCrashFrames; ++i) {
    const std::uintptr_t frame = record.frames[i];
    const CrashModule frame_module = DescribeCrashModule(frame);
    base::Log("[{}] {} {} {}", i, frame_module.name, AsPointer(frame_module.base), AsPointer(frame));
    // Outside every module the base is 0, so the offset is the raw address.
    params["detail_code_" + std::to_string(i)] = fmt::format("{}|{}", frame_module.name, frame - frame_module.base);
  }
  reporter.ReportDirect(kCrashEvent, params);
  std::this_thread::sleep_for(kReportGrace);
  // Continuing the search leaves the crash to the next or default handler.
  return platform::EXCEPTION_CONTINUE_SEARCH;
}

std::int32_t CrashFilterEntry(const platform::ExceptionPointers* pointers) { return CrashFilter(pointers); }

void InstallCrashFilter() { platform::SetUnhandledExceptionFilter(CrashFilterEntry); }

}  // namespace sysinfo
