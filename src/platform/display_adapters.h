// The display class of the device manager, as SetupAPI and EnumDisplayDevices show it: the PCI
// devices of class 0x03 under <sys>/bus/pci/devices, in bus-address order. Each has a hardware id
// built from its id files ("PCI\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1"), a description from the
// PCI id list (setting "platform.pci_ids") and a driver key under the display class, whose
// "DriverDate" and "DriverVersion" live in HKLM "SYSTEM\CurrentControlSet\Control\Class\<key>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr wchar_t kDisplayClassGuid[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";

struct DisplayDevice {
  std::wstring description;  // empty when the id list does not name it
  std::wstring hardware_id;  // empty when the id files cannot be read
  std::wstring driver_key;   // "<class guid>\0000", numbered in device order
};

// SetupDiGetClassDevs of the display class with its device properties; none when the device folder
// cannot be listed (an invalid device information set).
std::optional<std::vector<DisplayDevice>> GetDisplayClassDevices();

// The name the PCI id list gives a device; empty when it names neither the device nor its vendor
// (a vendor without the device gives the vendor's name).
std::string PciDeviceName(std::uint16_t vendor_id, std::uint16_t device_id);

struct DisplayDeviceW {
  std::wstring device_name;    // "\\.\DISPLAY1"
  std::wstring device_string;  // the adapter's description
  std::wstring device_id;      // its hardware id
};
struct DisplayDeviceA {
  std::string device_name;
  std::string device_string;  // in the ANSI code page
  std::string device_id;
};

// EnumDisplayDevices for the adapters (no device name given): false past the last one.
bool EnumDisplayDevicesW(std::uint32_t index, DisplayDeviceW& device);
bool EnumDisplayDevicesA(std::uint32_t index, DisplayDeviceA& device);

}  // namespace platform
