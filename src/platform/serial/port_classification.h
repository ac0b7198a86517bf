#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/port_info.h"

namespace kvu::serial {

// Reads one sysfs attribute of a device; nothing when the device has no such attribute.
using AttributeLookup = std::function<std::optional<std::string>(const char* name)>;

// One device above a tty in the device tree.
struct DeviceAncestor {
  std::string subsystem;  // empty when the device has none
  std::string devtype;    // empty when the device has none
  AttributeLookup attribute;
};

// What the device tree tells about one device of the tty subsystem.
struct TtyDevice {
  std::string devnode;                    // such as /dev/ttyACM0; empty when the device has no node
  std::string sysname;                    // such as ttyACM0
  AttributeLookup attribute;              // the tty's own attributes
  std::vector<DeviceAncestor> ancestors;  // nearest first; empty for a virtual tty
};

// The port entry for a tty, or nothing when the tty is no serial port (virtual terminals,
// the console, ptmx, serial lines without a UART behind them).
std::optional<SerialPortInfo> ClassifyTty(const TtyDevice& tty);

}  // namespace kvu::serial
