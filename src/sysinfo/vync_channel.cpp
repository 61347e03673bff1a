/*
 * Chooses the process-wide distribution channel. A factory map keyed case-insensitively makes a
 * new channel object per lookup. GetVyncChannel asks it once for Corvane's name, falls back to
 * making Corvane directly, and keeps the result in a static, so the pointer it returns is never
 * null. isVync reads that object's sdk_channel on its first call, keeps the answer and logs it
 * once.
 */
#include "sysinfo/vync_channel.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/logger.h"
#include "base/text.h"
#include "platform/processes.h"

const DefaultChannelConfigRecord DefaultChannelConfig;

namespace {

std::string Lowered(std::string text) {
  // Only ASCII A–Z are lowered; bytes above 127 pass unchanged, and the unsigned char keeps them
  // non-negative.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// Equal ids without regard to case always meet in one bucket.
struct LoweredHash {
  // Hash and equality lower the same way, which the map needs so that "CORVANE" and "Corvane" hash
  // alike and compare equal.
  size_t operator()(const std::string& id) const { return std::hash<std::string>()(Lowered(id)); }
};
struct EqualNoCase {
  bool operator()(const std::string& a, const std::string& b) const { return Lowered(a) == Lowered(b); }
};

using Factory = std::function<std::shared_ptr<sdk_channel::VyncChannelInterface>()>;
using FactoryMap = std::unordered_map<std::string, Factory, LoweredHash, EqualNoCase>;

template <class Channel>
std::shared_ptr<sdk_channel::VyncChannelInterface> Make() {
  return std::make_shared<sdk_channel::VyncChannelInterfaceImpl<Channel>>();
}

const FactoryMap& ChannelFactories() {
  // A lookup of "corvane" or "TRINET" also finds its entry.
  static const FactoryMap factories = {{"trinet", Make<TrinetVyncChannel>}, {"Corvane", Make<CorvaneVyncChannel>}};
  return factories;
}

}  // namespace

namespace sdk_channel {

std::shared_ptr<VyncChannelInterface> VyncChannelInterface::createInterfaceFromId(const std::string& id) {
  const FactoryMap& factories = ChannelFactories();
  const auto it = factories.find(id);
  // Every hit makes a fresh object; an unknown id gives nullptr.
  return it == factories.end() ? nullptr : it->second();
}

}  // namespace sdk_channel

sdk_channel::VyncChannelInterface* GetVyncChannel() {
  // Made once, under the language's thread-safe static initialisation.
  static const std::shared_ptr<sdk_channel::VyncChannelInterface> channel = [] {
    auto made = sdk_channel::VyncChannelInterface::createInterfaceFromId(CorvaneVyncChannel::kName);
    // The fallback keeps the channel non-null even if the name were missing from the map.
    return made ? made : Make<CorvaneVyncChannel>();
  }();
  return channel.get();
}

namespace zorbe_vync {

bool ZorbeVync::isVync() {
  // Fixed at the first call: sdk_channel 1 gives false, and any other value gives true.
  static const bool vync = GetVyncChannel()->GetChannelInfo().sdk_channel != 1;
  static std::once_flag logged;
  std::call_once(logged, [] {
    // The logged path is cut to at most 260 characters.
    const std::wstring exe = platform::OwnExecutablePath().substr(0, 260);
    base::Log("[{}]process \"{}\" isVync: {}, sdk_channel: {}", "zorbe_vync::ZorbeVync::isVync",
              base::WideToUtf8(exe), vync ? "true" : "false", GetVyncChannel()->GetChannelInfo().sdk_channel);
  });
  return vync;
}

}  // namespace zorbe_vync
