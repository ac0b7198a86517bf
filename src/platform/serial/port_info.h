#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvu::serial {

enum class PortType { Usb, Pci, Bluetooth, Unknown };

struct UsbPortInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  friend bool operator==(const UsbPortInfo&, const UsbPortInfo&) = default;
};

// One entry of the operating system's list of serial ports.
struct SerialPortInfo {
  std::string port_name;
  PortType port_type = PortType::Unknown;
  UsbPortInfo usb;  // meaningful only when port_type is Usb

  friend bool operator==(const SerialPortInfo& a, const SerialPortInfo& b) {
    return a.port_name == b.port_name && a.port_type == b.port_type &&
           (a.port_type != PortType::Usb || a.usb == b.usb);
  }
};

}  // namespace kvu::serial
