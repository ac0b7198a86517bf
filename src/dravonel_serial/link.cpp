/*
 * Provides the fixed serial settings used for beltpack ports, and the default Link: the system's
 * ports, the default LinkTimeouts and standard output.
 */
#include "dravonel_serial/link.h"

namespace kvu {

serial::PortSettings BeltpackPortSettings() {
  serial::PortSettings settings;
  settings.baud_rate = 115200;
  settings.data_bits = serial::DataBits::Eight;
  settings.parity = serial::Parity::None;
  settings.stop_bits = serial::StopBits::One;
  settings.flow_control = serial::FlowControl::Hardware;
  settings.dtr_on_open = true;
  return settings;
}

Link SystemLink() {
  return Link{serial::SystemPorts(), LinkTimeouts{}};
}

}  // namespace kvu
