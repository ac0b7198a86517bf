/*
 * Tests how a tty device and its chain of parent devices become a serial port entry, and that the
 * live enumerator lists only real serial character devices. Small builders make attribute maps,
 * ancestor nodes and whole USB chains. Each TtyCase pairs a built device with the entry
 * ClassifyTty must return, or with none when the device should not be listed. PrintTo lets gtest
 * show entries readably when a comparison fails.
 */
#include "platform/serial/port_enumeration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial/port_classification.h"

namespace kvu::serial {

// Prints the port type as its number and the USB fields only for USB ports. An absent text prints
// as absent, so it reads differently from an empty quoted one.
void PrintTo(const SerialPortInfo& info, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& t) {
    return t ? "\"" + *t + "\"" : std::string("absent");
  };
  *out << info.port_name << " kind " << static_cast<int>(info.port_type);
  if (info.port_type == PortType::Usb) {
    *out << " vid " << info.usb.vid << " pid " << info.usb.pid << " serial "
         << text(info.usb.serial_number) << " manufacturer " << text(info.usb.manufacturer)
         << " product " << text(info.usb.product);
  }
}

namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

// The transparent comparator lets find take the attribute name as a C string. A missing name
// yields nullopt, which differs from a present but empty value.
AttributeLookup Lookup(Attributes attributes) {
  return [attributes = std::move(attributes)](const char* name) -> std::optional<std::string> {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  };
}

DeviceAncestor Node(std::string subsystem, std::string devtype = "", Attributes attributes = {}) {
  return {std::move(subsystem), std::move(devtype), Lookup(std::move(attributes))};
}

// The chain of a CDC ACM interface of the given USB device, behind a root hub on PCI.
std::vector<DeviceAncestor> UsbChain(Attributes device) {
  // Ancestors run from the nearest upward: the interface, the device itself, then a root hub with
  // its own ids. The expected vendor and product ids show that the nearest USB device is the one
  // read, not the hub.
  return {Node("usb", "usb_interface"), Node("usb", "usb_device", std::move(device)),
          Node("usb", "usb_device",
               {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"product", "xHCI Host Controller"}}),
          Node("pci"), Node("")};
}

Attributes BeltpackUsb() {
  return {{"idVendor", "1a2b"},
          {"idProduct", "0002"},
          {"serial", "BP0042"},
          {"manufacturer", "Kelvantor"},
          {"product", "Beltpack Console"}};
}

Attributes Without(Attributes attributes, const std::string& name) {
  attributes.erase(name);
  return attributes;
}

// Replaces or adds one attribute on a copy, to make variations of the beltpack device.
Attributes With(Attributes attributes, const std::string& name, std::string value) {
  attributes[name] = std::move(value);
  return attributes;
}

SerialPortInfo Usb(std::string name, std::uint16_t vid, std::uint16_t pid,
                   std::optional<std::string> serial, std::optional<std::string> manufacturer,
                   std::optional<std::string> product) {
  return {std::move(name), PortType::Usb,
          UsbPortInfo{vid, pid, std::move(serial), std::move(manufacturer), std::move(product)}};
}

SerialPortInfo Other(std::string name, PortType type) {
  return {std::move(name), type, {}};
}

struct TtyCase {
  const char* label;
  TtyDevice tty;
  std::optional<SerialPortInfo> entry;
};

// The device node is /dev/ plus the sysname. The tty's own attributes default to a dev number
// only; the pci and 8250 cases also give a type.
TtyDevice Tty(std::string sysname, std::vector<DeviceAncestor> ancestors,
              Attributes own = {{"dev", "166:0"}}) {
  return {"/dev/" + sysname, sysname, Lookup(std::move(own)), std::move(ancestors)};
}

// The hex cases show that vendor and product ids are read as one to four hex digits in either
// case. A prefix, sign, blank, empty value or fifth digit makes the port Unknown rather than USB.
// Texts are kept exactly, blanks and empty strings included, and a missing text is absent.
std::vector<TtyCase> TtyCases() {
  // Some devices get no entry: an 8250 port of type 0, a virtual terminal, the console, ptmx, and
  // a device with an empty node path. An rfcomm device with no ancestors is still Bluetooth.
  return {
      {"usb with every text", Tty("ttyACM0", UsbChain(BeltpackUsb())),
       Usb("/dev/ttyACM0", 0x1A2B, 0x0002, "BP0042", "Kelvantor", "Beltpack Console")},
      {"usb without serial", Tty("ttyACM0", UsbChain(Without(BeltpackUsb(), "serial"))),
       Usb("/dev/ttyACM0", 0x1A2B, 0x0002, std::nullopt, "Kelvantor", "Beltpack Console")},
      {"usb without any text",
       Tty("ttyACM1", UsbChain({{"idVendor", "1a2b"}, {"idProduct", "0002"}})),
       Usb("/dev/ttyACM1", 0x1A2B, 0x0002, std::nullopt, std::nullopt, std::nullopt)},
      {"texts kept with their blanks",
       Tty("ttyACM0", UsbChain(With(With(With(BeltpackUsb(), "serial", " BP 1 "), "manufacturer",
                                         "\tKelvantor  "),
                                    "product", ""))),
       Usb("/dev/ttyACM0", 0x1A2B, 0x0002, " BP 1 ", "\tKelvantor  ", "")},
      {"usb-serial adapter, upper-case hex",
       Tty("ttyUSB0",
           [] {
             auto chain = UsbChain({{"idVendor", "0403"}, {"idProduct", "FFFF"}});
             // The usb-serial node is placed nearest the tty, in front of the USB interface.
             chain.insert(chain.begin(), Node("usb-serial"));
             return chain;
           }()),
       Usb("/dev/ttyUSB0", 0x0403, 0xFFFF, std::nullopt, std::nullopt, std::nullopt)},
      {"short hex", Tty("ttyACM0", UsbChain({{"idVendor", "a"}, {"idProduct", "0"}})),
       Usb("/dev/ttyACM0", 0x000A, 0x0000, std::nullopt, std::nullopt, std::nullopt)},
      {"bad vendor hex", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idVendor", "1g2b"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"prefixed hex", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idProduct", "0x02"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"hex too long", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idVendor", "11a2b"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"negative hex", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idProduct", "-1"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"blank in hex", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idVendor", " 2f3"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"empty hex", Tty("ttyACM0", UsbChain(With(BeltpackUsb(), "idProduct", ""))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"no vendor id", Tty("ttyACM0", UsbChain(Without(BeltpackUsb(), "idVendor"))),
       Other("/dev/ttyACM0", PortType::Unknown)},
      {"pci card", Tty("ttyS4", {Node("pci"), Node("pci"), Node("")}, {{"type", "4"}}),
       Other("/dev/ttyS4", PortType::Pci)},
      {"rfcomm unconnected", Tty("rfcomm0", {}), Other("/dev/rfcomm0", PortType::Bluetooth)},
      {"rfcomm over a usb adapter",
       Tty("rfcomm1",
           [] {
             auto chain = UsbChain(BeltpackUsb());
             // The bluetooth nodes ahead of a full USB chain keep the port Bluetooth rather than
             // USB.
             chain.insert(chain.begin(), {Node("bluetooth", "link"), Node("bluetooth", "host")});
             return chain;
           }()),
       Other("/dev/rfcomm1", PortType::Bluetooth)},
      {"legacy uart on pnp",
       Tty("ttyS0", {Node("serial-base", "port"), Node("serial-base", "ctrl"), Node("pnp")},
           {{"type", "4"}}),
       Other("/dev/ttyS0", PortType::Unknown)},
      {"platform uart", Tty("ttyAMA0", {Node("amba")}), Other("/dev/ttyAMA0", PortType::Unknown)},
      {"8250 placeholder without uart",
       Tty("ttyS1", {Node("serial-base", "port"), Node("serial-base", "ctrl"), Node("platform")},
           {{"type", "0"}}),
       std::nullopt},
      {"virtual terminal", Tty("tty0", {}), std::nullopt},
      {"console", Tty("console", {}), std::nullopt},
      {"ptmx", Tty("ptmx", {}), std::nullopt},
      {"no device node", TtyDevice{"", "ttyACM0", Lookup({}), UsbChain(BeltpackUsb())},
       std::nullopt},
  };
}

TEST(ClassifyTty, TurnsTheDeviceChainIntoAnEntry) {
  for (const auto& c : TtyCases()) {
    EXPECT_EQ(ClassifyTty(c.tty), c.entry) << c.label;
  }
}

// Runs against the machine's real devices, so it checks properties of whatever ports are found.
// With no ports found it passes with nothing checked.
TEST(SystemPortEnumerator, ListsOnlyCharacterDevicesOfSerialLines) {
  const auto ports = SystemPortEnumerator().AvailablePorts();
  ASSERT_TRUE(ports.has_value()) << ports.error().Debug();
  for (const auto& port : *ports) {
    struct stat status {};
    // Each listed name must exist as a path and stat as a character device.
    ASSERT_EQ(::stat(port.port_name.c_str(), &status), 0) << port.port_name;
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << port.port_name;
    for (const char* virtual_tty : {"/dev/console", "/dev/ptmx", "/dev/tty", "/dev/tty0"}) {
      EXPECT_NE(port.port_name, virtual_tty);
    }
  }
}

}  // namespace
}  // namespace kvu::serial
