#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/serial/port_info.h"

namespace kvu::serial {

// The USB part of one Windows device id, instance id (USB\VID_1A2B&PID_0002\A1B2) or hardware
// id (USB\VID_1A2B&PID_0002&REV_0100&MI_00). Keys are matched in any case, as Windows treats
// ids; the rest keeps the case the device gave it.
struct UsbIdParts {
  std::string enumerator;  // "USB", "FTDIBUS", ...
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool interface = false;               // MI_nn: one interface of a composite device
  std::optional<std::string> instance;  // after the second backslash: the serial, or a made-up id

  friend bool operator==(const UsbIdParts&, const UsbIdParts&) = default;
};

// Nothing when the id names no vendor and product as four hexadecimal digits each.
std::optional<UsbIdParts> ParseUsbId(std::string_view id);

// What the device tree tells about one serial port on Windows.
struct WindowsPortIds {
  PortType port_type = PortType::Unknown;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  // The USB device in the instance chain, whose own texts (product) describe the port.
  std::optional<std::size_t> usb_device;

  friend bool operator==(const WindowsPortIds&, const WindowsPortIds&) = default;
};

// From the instance ids of the port's device and its ancestors (nearest first) and the port
// device's hardware ids: a port below a USB device is a USB port with that device's ids and
// serial number; one below a Bluetooth enumerator or a PCI device is of that kind. A USB
// device without a serial number of its own gets an instance id made up by Windows, which has
// an '&' in it, and then has no serial number. When no USB device is in the chain, a USB
// hardware id still gives the vendor and product; a port below USB whose ids cannot be read
// stays of undetermined kind.
WindowsPortIds ClassifyWindowsPort(std::span<const std::string> instance_chain,
                                   std::span<const std::string> hardware_ids);

}  // namespace kvu::serial
