/*
 * Implements the wireless client on a Linux host. WlanOpenHandle checks the version, opens the
 * SsidSource and wraps it in a WlanClient. The client lists interfaces from sysfs and hands SSID
 * queries to that source. The host source holds one datagram socket from Open until its
 * destruction, and each QuerySsid is a SIOCGIWESSID ioctl on it, so Open must succeed before any
 * query.
 */
#include "platform/wlan.h"

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc_fs.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

// The Win32 code closest to an errno of a device call.
std::uint32_t ErrorOf(int error) {
  // Only a few errnos have a closer Win32 counterpart; every other errno comes back as
  // kErrorInvalidParameter.
  switch (error) {
    case ENOENT: case ENODEV: case ENOTDIR: return kErrorFileNotFound;
    case EACCES: case EPERM: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    default: return kErrorInvalidParameter;
  }
}

class HostSsidSource final : public SsidSource {
 public:
  ~HostSsidSource() override {
    if (fd_ >= 0) close(fd_);
  }
  std::uint32_t Open() override {
    // The socket is only a handle for the wireless ioctls and no data is sent on it; failing to
    // open it reports the service as not active rather than mapping errno.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0 ? kErrorSuccess : kErrorServiceNotActive;
  }
  std::uint32_t QuerySsid(const std::string& interface_name, std::string& ssid) override {
    // One byte more than the largest SSID and zero-filled, so the buffer stays terminated whatever
    // the kernel writes.
    char buffer[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq request{};
    // iwreq{} zeroed the name, and copying at most IFNAMSIZ - 1 bytes leaves its last byte zero;
    // longer names are cut short.
    std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
    request.u.essid.pointer = buffer;
    request.u.essid.length = IW_ESSID_MAX_SIZE;
    if (ioctl(fd_, SIOCGIWESSID, &request) != 0) return ErrorOf(errno);
    // The kernel rewrites the length with the SSID's size; clamping keeps a larger value from
    // reading past the buffer.
    ssid.assign(buffer, std::min<std::size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
    return kErrorSuccess;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<SsidSource> MakeHostSsidSource() { return std::make_unique<HostSsidSource>(); }

std::uint32_t WlanOpenHandle(std::uint32_t client_version, std::unique_ptr<WlanClient>& client,
                             std::unique_ptr<SsidSource> source) {
  // Cleared first so that every failure leaves `client` empty.
  client.reset();
  if (client_version != 1 && client_version != 2) return kErrorInvalidParameter;
  // The source is opened before any client exists; on failure it is destroyed here with `client`
  // still empty.
  if (const std::uint32_t error = source->Open(); error != kErrorSuccess) return error;
  client = std::make_unique<WlanClient>(std::move(source));
  return kErrorSuccess;
}

std::uint32_t WlanClient::EnumInterfaces(std::vector<WlanInterfaceInfo>& interfaces) const {
  interfaces.clear();
  int error = 0;
  const auto devices = ListSysFolder("class/net", error);
  if (!devices) return ErrorOf(error);
  for (const auto& name : *devices) {
    std::error_code ec;
    // A device counts as wireless only if its sysfs folder has a "wireless" directory; an error
    // while checking skips the device like a wired one.
    if (!std::filesystem::is_directory(SysPath("class/net/" + name + "/wireless"), ec)) continue;
    const auto operstate = ReadSysFile("class/net/" + name + "/operstate");
    WlanInterfaceInfo info{name, WlanInterfaceState::kNotReady};
    // An unreadable operstate keeps kNotReady; any readable value other than "up" counts as
    // disconnected.
    if (operstate) info.state = *operstate == "up" ? WlanInterfaceState::kConnected : WlanInterfaceState::kDisconnected;
    interfaces.push_back(std::move(info));
  }
  return kErrorSuccess;
}

std::uint32_t WlanClient::QueryCurrentConnection(const WlanInterfaceInfo& interface_info,
                                                 WlanConnectionAttributes& attributes) const {
  // Only the name is used and the interface's state is not checked, so a disconnected interface
  // gets whatever SSID or error the source returns.
  return source_->QuerySsid(interface_info.name, attributes.ssid);
}

}  // namespace platform
