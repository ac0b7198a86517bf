#include "platform/serial/usb_device_ids.h"

#include <algorithm>
#include <charconv>

namespace kvu::serial {
namespace {

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}

bool StartsWithLetters(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameLetters(text.substr(0, prefix.size()), prefix);
}

// The four hexadecimal digits that follow `key` in one field of the device part, and nothing
// else in that field.
std::optional<std::uint16_t> Hex4(std::string_view field, std::string_view key) {
  if (!StartsWithLetters(field, key) || field.size() != key.size() + 4) return std::nullopt;
  const char* first = field.data() + key.size();
  std::uint16_t value = 0;
  const auto [stop, error] = std::from_chars(first, first + 4, value, 16);
  if (error != std::errc() || stop != first + 4) return std::nullopt;
  return value;
}

}  // namespace

std::optional<UsbIdParts> ParseUsbId(std::string_view id) {
  const auto first = id.find('\\');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = id.find('\\', first + 1);
  const std::string_view device = id.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  UsbIdParts parts;
  parts.enumerator = std::string(id.substr(0, first));
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  // USB separates the fields with '&', FTDI's bus with '+'.
  std::size_t start = 0;
  while (start <= device.size()) {
    const auto end = std::min(device.find_first_of("&+", start), device.size());
    const std::string_view field = device.substr(start, end - start);
    if (!vid) vid = Hex4(field, "VID_");
    if (!pid) pid = Hex4(field, "PID_");
    if (StartsWithLetters(field, "MI_")) parts.interface = true;
    start = end + 1;
  }
  if (!vid || !pid) return std::nullopt;
  parts.vid = *vid;
  parts.pid = *pid;
  if (second != std::string_view::npos) parts.instance = std::string(id.substr(second + 1));
  return parts;
}

WindowsPortIds ClassifyWindowsPort(std::span<const std::string> instance_chain,
                                   std::span<const std::string> hardware_ids) {
  WindowsPortIds port;
  if (!instance_chain.empty() && StartsWithLetters(instance_chain.front(), "BTHENUM\\")) {
    port.port_type = PortType::Bluetooth;
    return port;
  }
  bool below_usb = false;
  for (std::size_t i = 0; i < instance_chain.size(); ++i) {
    if (!StartsWithLetters(instance_chain[i], "USB\\")) continue;
    below_usb = true;
    const auto parts = ParseUsbId(instance_chain[i]);
    // Hubs and ids that cannot be read name no device of ours; an interface's device is its
    // parent.
    if (!parts || parts->interface) continue;
    port.port_type = PortType::Usb;
    port.vid = parts->vid;
    port.pid = parts->pid;
    if (parts->instance && !parts->instance->empty() &&
        parts->instance->find('&') == std::string::npos) {
      port.serial_number = parts->instance;
    }
    port.usb_device = i;
    return port;
  }
  for (const std::string& id : hardware_ids) {
    const auto parts = ParseUsbId(id);
    if (!parts || !SameLetters(parts->enumerator, "USB")) continue;
    port.port_type = PortType::Usb;
    port.vid = parts->vid;
    port.pid = parts->pid;
    return port;
  }
  // Ids that cannot be read are not guessed: the port stays of undetermined kind, and the PCI
  // controller above the USB bus does not make it a PCI port either.
  if (below_usb) return port;
  if (std::any_of(instance_chain.begin(), instance_chain.end(),
                  [](const std::string& id) { return StartsWithLetters(id, "PCI\\"); })) {
    port.port_type = PortType::Pci;
  }
  return port;
}

}  // namespace kvu::serial
