// How the device identifier is made: the MD5 of the chosen network adapter's address, the first
// disk's identity and (for records of older versions) the processor brand, kept stable across runs
// in the identifier record "GlobalMgr.db" (a profile file under Corvane\travik in the roaming
// application-data folder), and shared between running copies through a 32-byte section.
#pragma once

#include "identity/machine_facts.h"

#include <array>
#include <cstdint>
#include <string>

namespace identity {

using DeviceIdBytes = std::array<uint8_t, 16>;

// The section every copy of one executable shares: byte 0 the state, bytes 16 to 31 the identifier.
inline constexpr size_t kIdentifierSectionSize = 32;
inline constexpr size_t kIdentifierOffset = 16;
inline constexpr uint8_t kIdentifierNotComputed = 0;
inline constexpr uint8_t kIdentifierComputing = 255;
inline constexpr uint8_t kIdentifierReady = 1;
// The section's name, derived from the executable's path so that only copies of one file share it.
std::wstring IdentifierSectionName(std::wstring_view exe_path);

// The adapter address: the first adapter, replaced by a later wired (6) or PPP (23) adapter of a
// lower rank; 1A-2B-3C-4D-5E-6F when none has an address. Always true.
bool GetMacAddress(const MachineFacts& facts, uint8_t address[6]);
bool ReadDiskIdentity(const MachineFacts& facts, std::string& serial, std::string& model, std::string& revision);

enum class RecordStatus { kUnavailable, kExisted, kCreated };
struct IdentifierRecord {
  std::wstring path;
  RecordStatus status = RecordStatus::kUnavailable;
};
// Finds the record, creating its folders; kCreated when the file is still to be written.
IdentifierRecord OpenIdentifierRecord();

struct RecordCheck {
  bool reuse = false;
  bool include_brand = false;
  DeviceIdBytes id{};  // the stored identifier when the record matched
};
RecordCheck CheckIdentifierRecord(const std::wstring& path, const std::string& mac_md5, const std::string& disk_md5,
                                  const std::string& cpu_md5, bool has_mac, bool has_disk, bool has_cpu);
// Replaces the record whole (a temporary and a rename), so a reader never sees half of it.
bool WriteIdentifierRecord(const std::wstring& path, const DeviceIdBytes& id, const std::string& mac_md5,
                           const std::string& disk_md5, const std::string& cpu_md5);

std::string LowerHex(const uint8_t* bytes, size_t length);
// The 32 hexadecimal characters as 16 bytes; false for any other text.
bool ParseDeviceIdHex(std::string_view text, DeviceIdBytes& id);

}  // namespace identity

namespace HVMacID {

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
  // Leaves the identifier in `id`; always succeeds.
  bool Generate(identity::DeviceIdBytes& id, const identity::MachineFacts& facts = identity::CurrentMachineFacts());
};

}  // namespace HVMacID
