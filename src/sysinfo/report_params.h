// The installer's analytics start-up: the SDK configuration, the parameters read once per run, the
// reporter's start and the one-time background record of the machine's virtualization state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "report/travik_client.h"

namespace sysinfo {

// Sets app_key, debug and db_dir (the run's own "db" folder; without one, storage_enabled 0); the
// other fields keep what the caller gave.
void BuildTravikConfig(TravikConfig& config);
// The parameters every event carries, read once.
std::map<std::string, std::string> BuildStaticReportParams();
// "<kind>_oaid": the stored identifier of the kind (1 to 4) deciphered with the device identifier;
// empty when either is empty.
std::string GetStoredOaid(int kind);
// Configures and starts the SDK and the reporter, then the detection thread once per process.
// Nothing fails towards the caller: without a worker, events reach the SDK directly.
void InitReporting();
// Records "HyperVState" and "VtState" (not on Windows 7), then completes the graphics information.
void ReportDetectionThread();

}  // namespace sysinfo
