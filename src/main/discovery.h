#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "dravonel_serial/identification.h"
#include "dravonel_serial/link.h"
#include "main/json.h"
#include "platform/serial/port_enumeration.h"
#include "platform/serial/port_info.h"

namespace kvu {

// The last enumeration and the answer computed from it, each behind its own lock. Locks are
// taken in the order last_port_infos, then last_ports, and released in reverse. One per
// process, owned by the application; only get_serial_ports changes it.
class PortMemory {
 public:
  // Whether `port_name` is the name of a beltpack in the last answer of get_serial_ports, the
  // only ports that the page was offered. Takes the lock of last_ports alone.
  bool IsDetectedBeltpack(std::string_view port_name) const;

 private:
  friend tl::expected<std::vector<Port>, std::string> get_serial_ports(PortMemory&,
                                                                       serial::PortEnumerator&,
                                                                       const Link&);
  std::mutex last_port_infos_mutex_;
  std::vector<serial::SerialPortInfo> last_port_infos_;
  mutable std::mutex last_ports_mutex_;
  std::vector<Port> last_ports_;
};

// The attached beltpacks. While the system's port list is unchanged this is one enumeration
// and one comparison; after any change every beltpack port is probed again, all at once.
tl::expected<std::vector<Port>, std::string> get_serial_ports(PortMemory& memory,
                                                              serial::PortEnumerator& enumerator,
                                                              const Link& link = SystemLink());

// Port { id: "123", name: "COM7" }
std::string format_port(const Port& port);
// SerialPortInfo { port_name: "COM7", port_type: UsbPort(UsbPortInfo { vid: 1, ... }) }
std::string FormatPortInfo(const serial::SerialPortInfo& info);

// {"id":"123","name":"COM7"}
Json port_to_json(const Port& port);
Json PortsToJson(const std::vector<Port>& ports);

}  // namespace kvu
