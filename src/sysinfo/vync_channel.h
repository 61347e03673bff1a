// The distribution channel this installation belongs to: one process-wide channel object chosen by
// its id through a factory map. The channel id is "Corvane", so isVync is false and the gated
// identifiers are always reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ChannelInfo {
  std::int32_t sdk_channel = 0;  // 1 Corvane, 0 Trinet
  std::string channel_text;
};

// Process-wide channel defaults; its channel text is present and empty.
struct DefaultChannelConfigRecord {
  std::optional<std::string> channel_text = std::string();
};
extern const DefaultChannelConfigRecord DefaultChannelConfig;

namespace sdk_channel {

// Owned through a shared pointer made for the concrete type, which deletes it: no virtual
// destructor.
class VyncChannelInterface {
 public:
  virtual ChannelInfo GetChannelInfo() = 0;
  virtual std::string GetChannelName() = 0;

  // A new implementation registered under the id (compared without regard to case); empty when
  // none is.
  static std::shared_ptr<VyncChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  ~VyncChannelInterface() = default;
};

template <class Channel>
class VyncChannelInterfaceImpl final : public VyncChannelInterface {
 public:
  ChannelInfo GetChannelInfo() override {
    ChannelInfo info;
    info.sdk_channel = Channel::kSdkChannel;
    if (DefaultChannelConfig.channel_text) info.channel_text = *DefaultChannelConfig.channel_text;
    return info;
  }
  std::string GetChannelName() override { return Channel::kName; }
};

}  // namespace sdk_channel

struct CorvaneVyncChannel {
  static constexpr std::int32_t kSdkChannel = 1;
  static constexpr const char* kName = "Corvane";
};

struct TrinetVyncChannel {
  static constexpr std::int32_t kSdkChannel = 0;
  static constexpr const char* kName = "trinet";
};

// The process-wide channel object, made once; it lives until the process ends.
sdk_channel::VyncChannelInterface* GetVyncChannel();

namespace zorbe_vync {

class ZorbeVync {
 public:
  // True when the channel is not the Corvane one; computed and logged once per process.
  static bool isVync();
};

}  // namespace zorbe_vync
