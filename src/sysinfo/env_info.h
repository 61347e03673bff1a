// The client environment record every server request carries: machine facts fixed for the process
// (built once) and the values that may change between two requests (read on every call). On
// Windows 7 the virtualization state is asked of the product's driver, once per process.
#pragma once

#include <cstdint>
#include <mutex>

#include "net/api/env_info.h"

namespace sysinfo {

// A new, complete record; installed as the server requests' source by the installer's start-up.
net::EnvInfo GetEnvInfo();
// The fixed part: system basics, locale, free disk space, graphics and the device identifier.
net::EnvInfo BuildStaticEnvInfo();

// The driver query's state: -2 not asked yet, -1 asked without a usable answer, 0 virtualization
// disabled, 1 enabled. The mutex is held for a whole query.
struct VtDriverQuery {
  std::mutex mutex;
  std::int32_t state = -2;
};

// Loads "cpuinfo_signed.sys" from the product's version folder as the temporary service "GET_VT",
// asks its device and records the answer in "VtState"; at most once per query object. -1, 0 or 1.
std::int32_t QueryVtByDriver(VtDriverQuery& query);

// The registry value "VtState" (REG_QWORD) under the product root in HKLM; false when it cannot be
// written.
bool SetVtState(std::int64_t state);

}  // namespace sysinfo
