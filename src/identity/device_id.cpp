#include "identity/device_id.h"

#include "identity/hvmacid.h"
#include "platform/kernel_objects.h"
#include "platform/processes.h"
#include "platform/settings.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using identity::DeviceIdBytes;

// The identifier's one setting, in the analytics SDK's section ("travik") where it has always been.
struct IdentifierSettings {
  // How long a process waits for another copy that computes the identifier before it computes the
  // identifier itself.
  uint32_t identifier_wait_ms = 3000;
};

void OverlaySettings(const nlohmann::json& j, IdentifierSettings& s) {
  platform::Overlay(j, "identifier_wait_ms", s.identifier_wait_ms);
}

[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<IdentifierSettings>("travik");

// The section stays mapped for the life of the process, so it lives as long as any copy runs.
struct SharedSection {
  platform::KernelFileMapping mapping;
  platform::MappedView view;
  uint8_t* bytes() const { return static_cast<uint8_t*>(view.data()); }
};

DeviceIdBytes ComputeHere() {
  DeviceIdBytes id{};
  HVMacID::CSeqIDGenerator().Generate(id);
  return id;
}

// The state-byte handshake: the copy that turns 0 into 255 computes and publishes with 1; the
// others wait for 1 and copy. A copy that waits longer than the bound (the computing one may have
// died at 255) computes and publishes the identifier itself; the record makes both arrive at the
// same value.
DeviceIdBytes ShareOrCompute() {
  // Never destroyed: the section goes with the process, as it would when the process is killed.
  static SharedSection& section = *new SharedSection;
  if (!section.mapping.Create(identity::IdentifierSectionName(platform::OwnExecutablePath()),
                              identity::kIdentifierSectionSize))
    return ComputeHere();
  section.view = section.mapping.Map();
  if (!section.view || section.view.size() < identity::kIdentifierSectionSize) return ComputeHere();

  std::atomic_ref<uint8_t> state(section.bytes()[0]);
  uint8_t* shared_id = section.bytes() + identity::kIdentifierOffset;
  DeviceIdBytes id{};
  const auto compute_and_publish = [&] {
    const DeviceIdBytes computed = ComputeHere();
    std::memcpy(shared_id, computed.data(), computed.size());
    state.store(identity::kIdentifierReady, std::memory_order_release);
    return computed;
  };
  uint8_t expected = identity::kIdentifierNotComputed;
  if (state.compare_exchange_strong(expected, identity::kIdentifierComputing)) return compute_and_publish();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::LoadSettings<IdentifierSettings>("travik").identifier_wait_ms);
  for (int spins = 0; state.load(std::memory_order_acquire) == identity::kIdentifierComputing; ++spins) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The computing copy is presumably dead: publish for the copies after this one, so that none
      // of them waits out the bound again. A live but slow one publishes the same value.
      return compute_and_publish();
    }
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (state.load(std::memory_order_acquire) != identity::kIdentifierReady) return ComputeHere();
  std::memcpy(id.data(), shared_id, id.size());
  return id;
}

}  // namespace

const std::string& VwmiciOaohim::YhjqrtOzujbxRv() {
  static const std::string text = [] {
    const DeviceIdBytes id = ShareOrCompute();
    return identity::LowerHex(id.data(), id.size());
  }();
  return text;
}
