/*
 * Builds the display-adapter list from the PCI device folders in sysfs. A device whose class
 * file's top byte is 0x03 becomes a DisplayDevice with a hardware id built from its hex id files,
 * a description from the PCI id list and a driver key numbered in list order. EnumDisplayDevicesW
 * rebuilds that list on every call to pick one entry, and the A form converts its result.
 */
#include "platform/display_adapters.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "platform/proc_fs.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace platform {
namespace {

// Reads one sysfs attribute of a PCI device folder, such as "0x10de", and drops the 0x before the
// base-16 parse; a missing or unparsable file gives none.
std::optional<unsigned long> HexFile(const std::string& device, const char* attribute) {
  const auto text = ReadSysFile("bus/pci/devices/" + device + "/" + attribute);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  const auto value = ParseProcNumber(digits, 16, 0xFFFFFF);  // ids are 16 bits, the class 24
  if (!value) return std::nullopt;
  return static_cast<unsigned long>(*value);
}

std::wstring HardwareId(const std::string& device) {
  const auto vendor = HexFile(device, "vendor");
  const auto id = HexFile(device, "device");
  const auto sub_vendor = HexFile(device, "subsystem_vendor");
  const auto sub_device = HexFile(device, "subsystem_device");
  const auto revision = HexFile(device, "revision");
  // Any unreadable id file gives an empty id rather than a partial one. The subsystem device comes
  // before the subsystem vendor: subsystem vendor 0x1462 and subsystem device 0x397d give
  // "SUBSYS_397D1462", and revision 0xa1 gives "REV_A1".
  if (!vendor || !id || !sub_vendor || !sub_device || !revision) return {};
  return WidenUtf8(fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", *vendor, *id,
                               *sub_device, *sub_vendor, *revision));
}

// True when the first four characters are all hex digits and read as id; the digit check stops a
// shorter number from passing, since strtoul reads "10 x" as 0x10.
bool IsHexId(std::string_view text, std::uint16_t id) {
  return text.size() >= 4 && std::strtoul(std::string(text.substr(0, 4)).c_str(), nullptr, 16) == id &&
         text.substr(0, 4).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::string PciDeviceName(std::uint16_t vendor_id, std::uint16_t device_id) {
  std::ifstream in(PlatformSettings().pci_ids);
  // Vendors start a line with their id; their devices follow indented by one tab, subsystems by two.
  std::string vendor_name;
  bool in_vendor = false;
  // A missing list file yields no lines, so the result is empty.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // The next top-level line ends the matched vendor's block without the device, so the
      // vendor's name is returned.
      if (in_vendor) break;
      if (line.starts_with("C ")) break;  // the device class list follows the vendors
      in_vendor = IsHexId(line, vendor_id);
      // Four hex digits and two spaces come before the name, so it starts at index 6.
      if (in_vendor && line.size() > 6) vendor_name = line.substr(6);
      continue;
    }
    // Only lines with exactly one tab are devices. The name follows the tab, four digits and two
    // spaces, at index 7.
    if (in_vendor && line.size() > 7 && line[1] != '\t' && IsHexId(line.substr(1), device_id)) return line.substr(7);
  }
  return vendor_name;
}

std::optional<std::vector<DisplayDevice>> GetDisplayClassDevices() {
  int error = 0;
  const auto names = ListSysFolder("bus/pci/devices", error);
  if (!names) return std::nullopt;
  std::vector<DisplayDevice> devices;
  for (const auto& name : *names) {
    const auto device_class = HexFile(name, "class");
    // The class holds 24 bits, so shifting by 16 leaves the top byte: 0x030000 gives 0x03.
    if (!device_class || (*device_class >> 16) != 0x03) continue;
    DisplayDevice device;
    device.hardware_id = HardwareId(name);
    const auto vendor = HexFile(name, "vendor");
    const auto id = HexFile(name, "device");
    if (vendor && id) {
      device.description =
          WidenUtf8(PciDeviceName(static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*id)));
    }
    // The number is the count of display devices kept so far, as zero-padded decimal. The third
    // one gets "\0002" whatever its place among all PCI devices.
    device.driver_key = std::wstring(kDisplayClassGuid) + WidenUtf8(fmt::format("\\{:04}", devices.size()));
    devices.push_back(std::move(device));
  }
  return devices;
}

bool EnumDisplayDevicesW(std::uint32_t index, DisplayDeviceW& device) {
  // The list is built afresh on each call, so index n is the n-th display device as sysfs lists it
  // now; index 0 is named \\.\DISPLAY1.
  const auto devices = GetDisplayClassDevices();
  if (!devices || index >= devices->size()) return false;
  device.device_name = WidenUtf8(fmt::format("\\\\.\\DISPLAY{}", index + 1));
  device.device_string = (*devices)[index].description;
  device.device_id = (*devices)[index].hardware_id;
  return true;
}

bool EnumDisplayDevicesA(std::uint32_t index, DisplayDeviceA& device) {
  DisplayDeviceW wide;
  if (!EnumDisplayDevicesW(index, wide)) return false;
  // Every field of the wide result is converted with the ANSI code page from the settings.
  const unsigned code_page = PlatformSettings().ansi_code_page;
  device.device_name = WideToMultiByte(code_page, wide.device_name);
  device.device_string = WideToMultiByte(code_page, wide.device_string);
  device.device_id = WideToMultiByte(code_page, wide.device_id);
  return true;
}

}  // namespace platform
