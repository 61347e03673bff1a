// The installer's crash filter: reports a crash twice as "installer_crash" (the code, then the
// module, offset and stack frames), logs it, and gives the reports two seconds before the process
// dies of the crash.
#pragma once

#include <cstdint>
#include <string>

#include "platform/exception_filter.h"

namespace sysinfo {

struct CrashModule {
  std::string name;        // the file name; "Unknown" outside every module
  std::uintptr_t base = 0;  // 0 outside every module
};

CrashModule DescribeCrashModule(std::uintptr_t address);
std::int32_t CrashFilter(const platform::ExceptionPointers* pointers);
// The function installed as the process's unhandled-exception filter.
std::int32_t CrashFilterEntry(const platform::ExceptionPointers* pointers);
// Installs CrashFilterEntry.
void InstallCrashFilter();

}  // namespace sysinfo
