/*
 * Keeps the MachineProfile as JSON in machine.json under the sandbox root. to_json and from_json
 * convert it; LoadMachineProfile reads the file and ParseMachineProfile parses it, falling back to
 * defaults on any failure. SaveMachineProfile replaces the file as administrator-owned.
 * IsProcessorFeaturePresent and TotalPhysicalMemory answer from the profile or the host.
 */
#include "platform/machine_profile.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "platform/json_bounded.h"
#include "platform/json_integer.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

std::filesystem::path ProfilePath() { return SandboxRoot() / "machine.json"; }

}  // namespace

void to_json(nlohmann::json& j, const MachineProfile& p) {
  j = {{"nt_version_available", p.nt_version_available},
       {"os_major", p.os_major},
       {"os_minor", p.os_minor},
       {"os_build", p.os_build},
       {"processor_architecture", p.processor_architecture}};
  // Optional fields are written only when set, so a missing key reads back as none.
  if (p.wow64_native_machine) j["wow64_native_machine"] = *p.wow64_native_machine;
  nlohmann::json features = nlohmann::json::object();
  // JSON object keys are strings, so feature 20 is written as "20"; from_json turns it back with
  // stoul.
  for (const auto& [feature, present] : p.processor_features) features[std::to_string(feature)] = present;
  j["processor_features"] = features;
  if (p.installed_memory_kib) j["installed_memory_kib"] = *p.installed_memory_kib;
  if (p.user_name) j["user_name"] = *p.user_name;
  if (p.user_uid) j["user_uid"] = *p.user_uid;
  if (p.user_gid) j["user_gid"] = *p.user_gid;
  if (!p.cpuid.empty()) {
    nlohmann::json leaves = nlohmann::json::object();
    for (const auto& [leaf, r] : p.cpuid) {
      char key[16];
      // A leaf is written in hex, e.g. "0x80000001"; 16 chars fit "0x", eight digits and the NUL.
      // Registers go in order eax, ebx, ecx, edx.
      std::snprintf(key, sizeof key, "0x%x", leaf);
      leaves[key] = {r.eax, r.ebx, r.ecx, r.edx};
    }
    j["cpuid"] = leaves;
  }
}

void from_json(const nlohmann::json& j, MachineProfile& p) {
  // A missing key takes the default-constructed value, not whatever p held before.
  const MachineProfile defaults;
  p.nt_version_available = j.value("nt_version_available", defaults.nt_version_available);
  p.os_major = ReadJsonInteger(j, "os_major", defaults.os_major);
  p.os_minor = ReadJsonInteger(j, "os_minor", defaults.os_minor);
  p.os_build = ReadJsonInteger(j, "os_build", defaults.os_build);
  p.processor_architecture = ReadJsonInteger(j, "processor_architecture", defaults.processor_architecture);
  // Each optional and map is cleared first, so a key absent from the JSON never keeps an old value
  // in p.
  p.wow64_native_machine.reset();
  if (j.contains("wow64_native_machine")) p.wow64_native_machine = ReadJsonInteger<std::uint16_t>(j["wow64_native_machine"]);
  p.processor_features.clear();
  if (const auto it = j.find("processor_features"); it != j.end() && it->is_object()) {
    // A non-numeric key makes stoul throw and a non-boolean value makes get throw;
    // ParseMachineProfile catches either and returns the defaults.
    for (const auto& [feature, present] : it->items()) p.processor_features[std::stoul(feature)] = present.get<bool>();
  }
  p.installed_memory_kib.reset();
  if (j.contains("installed_memory_kib")) p.installed_memory_kib = ReadJsonInteger<std::uint64_t>(j["installed_memory_kib"]);
  p.user_name.reset();
  if (j.contains("user_name")) p.user_name = j["user_name"].get<std::string>();
  p.user_uid.reset();
  if (j.contains("user_uid")) p.user_uid = ReadJsonInteger<std::uint32_t>(j["user_uid"]);
  p.user_gid.reset();
  if (j.contains("user_gid")) p.user_gid = ReadJsonInteger<std::uint32_t>(j["user_gid"]);
  p.cpuid.clear();
  if (const auto it = j.find("cpuid"); it != j.end() && it->is_object()) {
    for (const auto& entry : it->items()) {
      const auto& registers = entry.value();
      const auto word = [&](std::size_t n) { return ReadJsonInteger<std::uint32_t>(registers.at(n)); };
      // Base 0 accepts the "0x" prefix that to_json writes. at throws when fewer than four
      // registers are given.
      p.cpuid[static_cast<std::uint32_t>(std::stoul(entry.key(), nullptr, 0))] = {word(0), word(1), word(2), word(3)};
    }
  }
}

MachineProfile LoadMachineProfile() {
  const auto text = ReadHostFile(ProfilePath());
  // No readable file means the defaults.
  if (!text) return {};
  return ParseMachineProfile(*text);
}

MachineProfile ParseMachineProfile(std::string_view text) {
  const auto doc = ParseJsonBounded(text);
  // Text that ParseJsonBounded rejects also gives the defaults.
  if (!doc) return {};
  try {
    return doc->get<MachineProfile>();
  } catch (const std::exception&) {
    return {};  // a broken profile leaves the defaults
  }
}

bool SaveMachineProfile(const MachineProfile& profile) {
  // dump(2) writes the JSON indented by two spaces.
  return ReplaceHostFile(ProfilePath(), nlohmann::json(profile).dump(2), FileOwner::kAdministrator);
}

bool IsProcessorFeaturePresent(unsigned feature) {
  // The file is read on every call, so a newly saved profile takes effect at once.
  const auto profile = LoadMachineProfile();
  if (const auto it = profile.processor_features.find(feature); it != profile.processor_features.end()) {
    return it->second;
  }
  // Only these two features fall back to the host; each is present when /dev/kvm exists.
  if (feature == kPfVirtFirmwareEnabled || feature == kPfSecondLevelAddressTranslation) {
    return access("/dev/kvm", F_OK) == 0;
  }
  return false;
}

std::uint64_t TotalPhysicalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram is counted in units of mem_unit bytes, so the product is bytes; a failed sysinfo
  // gives 0.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace platform
