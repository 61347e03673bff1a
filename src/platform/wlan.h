// The wireless LAN client, as the WLAN API offers it: open a client handle, list the wireless
// interfaces, ask an interface for its current connection. Interfaces are the network devices with a
// "wireless" folder under <sys>/class/net, in name order; one is connected when its operstate is
// "up". The SSID comes from an SsidSource (the wireless extensions' SIOCGIWESSID on a socket; tests
// pass a fake in its place). A socket that cannot be opened, a device list that cannot be read and
// an SSID that cannot be asked for are the open, enumerate and query errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kErrorServiceNotActive = 1062;

class SsidSource {
 public:
  virtual ~SsidSource() = default;
  // Opens what the queries go through: 0 or a Win32 code.
  virtual std::uint32_t Open() = 0;
  // The SSID bytes of the interface's association: 0 or a Win32 code.
  virtual std::uint32_t QuerySsid(const std::string& interface_name, std::string& ssid) = 0;
};

// The source of the host's wireless extensions.
std::unique_ptr<SsidSource> MakeHostSsidSource();

enum class WlanInterfaceState { kNotReady, kConnected, kDisconnected };

struct WlanInterfaceInfo {
  std::string name;  // the host's device name
  WlanInterfaceState state = WlanInterfaceState::kNotReady;
};

// The association attributes of a current connection.
struct WlanConnectionAttributes {
  std::string ssid;  // the SSID's bytes as the network sends them, not necessarily UTF-8
};

// A client handle; closing it (WlanCloseHandle) is its destruction.
class WlanClient {
 public:
  explicit WlanClient(std::unique_ptr<SsidSource> source) : source_(std::move(source)) {}
  std::uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>& interfaces) const;
  // WlanQueryInterface for the current connection.
  std::uint32_t QueryCurrentConnection(const WlanInterfaceInfo& interface_info,
                                       WlanConnectionAttributes& attributes) const;

 private:
  std::unique_ptr<SsidSource> source_;
};

// WlanOpenHandle; `client` is set on success and asks `source` for SSIDs.
std::uint32_t WlanOpenHandle(std::uint32_t client_version, std::unique_ptr<WlanClient>& client,
                             std::unique_ptr<SsidSource> source = MakeHostSsidSource());

}  // namespace platform
