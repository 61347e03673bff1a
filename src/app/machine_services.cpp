/*
 * Default MachineServices that forwards each question to the machine-services library, plus the
 * lazily created process-wide instance behind Machine() that tests swap through
 * SetMachineServicesForTesting.
 */
#include "app/machine_services.h"

#include <mutex>

#include "base/text.h"
#include "machine/system_probe.h"
#include "platform/processes.h"

namespace app {
namespace {

std::mutex g_mutex;
std::shared_ptr<MachineServices> g_services;

}  // namespace

std::vector<std::wstring> MachineServices::ProcessArguments() { return platform::OwnArguments(); }

std::wstring MachineServices::OwnModulePath() { return machine::GetOwnModulePath(); }

std::string MachineServices::OwnModuleVersion() {
  const std::wstring version = machine::GetFileVersionString(machine::GetOwnModulePath());
  return version.empty() ? std::string("1.0.0.0") : base::WideToUtf8(version);
}

std::wstring MachineServices::FileVersionString(std::wstring_view path) { return machine::GetFileVersionString(path); }

std::vector<DiskInfo> MachineServices::EnumerateDisks(std::uint64_t required_free_bytes) {
  return machine::EnumerateDisks(required_free_bytes);
}

DiskInfo MachineServices::MeasureDisk(std::wstring path, std::uint64_t required_free_bytes) {
  return machine::MeasureDisk(std::move(path), required_free_bytes);
}

std::vector<DiskInfo> MachineServices::SortDiskList(std::vector<DiskInfo> disks) {
  return machine::SortDiskList(std::move(disks));
}

// Created on first use under g_mutex; after a null replacement the next call builds a fresh
// default.
MachineServices& Machine() {
  std::lock_guard lock(g_mutex);
  if (!g_services) g_services = std::make_shared<MachineServices>();
  return *g_services;
}

void SetMachineServicesForTesting(std::shared_ptr<MachineServices> services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

}  // namespace app
