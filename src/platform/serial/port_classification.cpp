#include "platform/serial/port_classification.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace kvu::serial {
namespace {

// idVendor and idProduct as sysfs writes them: hexadecimal digits without a prefix.
std::optional<std::uint16_t> ParseHexId(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::string> Attribute(const AttributeLookup& lookup, const char* name) {
  if (!lookup) return std::nullopt;
  return lookup(name);
}

}  // namespace

std::optional<SerialPortInfo> ClassifyTty(const TtyDevice& tty) {
  if (tty.devnode.empty()) return std::nullopt;
  SerialPortInfo info;
  info.port_name = tty.devnode;

  // RFCOMM ttys hang below the Bluetooth connection, or nowhere while unconnected; either way
  // the port is a Bluetooth one, also when the adapter sits on USB.
  if (std::string_view(tty.sysname).starts_with("rfcomm")) {
    info.port_type = PortType::Bluetooth;
    return info;
  }
  if (tty.ancestors.empty()) return std::nullopt;
  // A serial-core line whose type is 0 (PORT_UNKNOWN) has no UART: the 8250 driver
  // registers such placeholders for every legacy ttyS line it reserves.
  if (Attribute(tty.attribute, "type") == "0") return std::nullopt;

  const auto usb = std::find_if(tty.ancestors.begin(), tty.ancestors.end(), [](const auto& a) {
    return a.subsystem == "usb" && a.devtype == "usb_device";
  });
  if (usb != tty.ancestors.end()) {
    const auto vid = ParseHexId(Attribute(usb->attribute, "idVendor"));
    const auto pid = ParseHexId(Attribute(usb->attribute, "idProduct"));
    // Ids that cannot be read are not guessed: the port stays listed, of undetermined kind.
    // The PCI controller above the USB bus must not make it a PCI port either.
    if (!vid || !pid) return info;
    info.port_type = PortType::Usb;
    info.usb.vid = *vid;
    info.usb.pid = *pid;
    info.usb.serial_number = Attribute(usb->attribute, "serial");
    info.usb.manufacturer = Attribute(usb->attribute, "manufacturer");
    info.usb.product = Attribute(usb->attribute, "product");
    return info;
  }
  if (std::any_of(tty.ancestors.begin(), tty.ancestors.end(),
                  [](const auto& a) { return a.subsystem == "pci"; })) {
    info.port_type = PortType::Pci;
  }
  return info;
}

}  // namespace kvu::serial
