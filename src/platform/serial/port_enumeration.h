#pragma once

#include <tl/expected.hpp>
#include <vector>

#include "common/serial_error.h"
#include "platform/serial/port_info.h"

namespace kvu::serial {

// Lists the serial ports the system knows, in the system's order.
class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  virtual tl::expected<std::vector<SerialPortInfo>, SerialError> AvailablePorts() = 0;
};

// The operating system's list (udev on Linux).
PortEnumerator& SystemPortEnumerator();

}  // namespace kvu::serial
