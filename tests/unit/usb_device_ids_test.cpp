/*
 * Table tests for two device-id functions. ParseUsbId splits one device instance id into
 * enumerator, vendor, product, interface flag and instance. ClassifyWindowsPort takes a port's
 * chain of instance ids, starting with the port, plus its hardware ids. It returns the port type,
 * vendor, product, serial number and the chain position of the USB device it settled on. The
 * PrintTo overloads let gtest print both result types readably when a comparison fails.
 */
#include "platform/serial/usb_device_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kvu::serial {

// Prints vid and pid in hex and switches back to decimal, so the instance and later output are
// unaffected.
void PrintTo(const UsbIdParts& parts, std::ostream* out) {
  *out << parts.enumerator << " " << std::hex << parts.vid << ":" << parts.pid << std::dec
       << (parts.interface ? " interface" : "") << " instance "
       << parts.instance.value_or("(none)");
}

void PrintTo(const WindowsPortIds& port, std::ostream* out) {
  *out << "type " << static_cast<int>(port.port_type) << " " << std::hex << port.vid << ":"
       << port.pid << std::dec << " serial " << port.serial_number.value_or("(none)") << " device "
       << (port.usb_device ? std::to_string(*port.usb_device) : "(none)");
}

namespace {

struct IdCase {
  const char* id;
  std::optional<UsbIdParts> parts;
};

// Keys are expected to match in any letter case, while the enumerator and instance keep theirs. An
// id with MI_ is an interface. Without a backslash part there is no instance, and a trailing
// backslash gives an empty one. The '+' separator is accepted too. Vid and pid must both be
// present, with exactly four hex digits each.
const IdCase kIdCases[] = {
    {R"(USB\VID_1A2B&PID_0002\Kv01aB)", UsbIdParts{"USB", 0x1A2B, 0x0002, false, "Kv01aB"}},
    {R"(USB\VID_1A2B&PID_0002&MI_00\7&1A2B3C4D&0&0000)",
     UsbIdParts{"USB", 0x1A2B, 0x0002, true, "7&1A2B3C4D&0&0000"}},
    {R"(USB\VID_1A2B&PID_0002&REV_0100&MI_02)",
     UsbIdParts{"USB", 0x1A2B, 0x0002, true, std::nullopt}},
    {R"(usb\vid_1a2b&pid_000a\serial)", UsbIdParts{"usb", 0x1A2B, 0x000A, false, "serial"}},
    {R"(USB\Vid_1a86&Pid_7523&Rev_0254)", UsbIdParts{"USB", 0x1A86, 0x7523, false, std::nullopt}},
    {R"(FTDIBUS\VID_0403+PID_6001+A10K1TDRA\0000)",
     UsbIdParts{"FTDIBUS", 0x0403, 0x6001, false, "0000"}},
    {R"(USB\VID_1A2B&PID_0002\)", UsbIdParts{"USB", 0x1A2B, 0x0002, false, ""}},
    {R"(USB\ROOT_HUB30\4&2D5F5C3&0&0)", std::nullopt},
    {R"(USB\VID_1A2B&PID_002\X)", std::nullopt},
    {R"(USB\VID_1A2B&PID_00021\X)", std::nullopt},
    {R"(USB\VID_GG3C&PID_0002\X)", std::nullopt},
    {R"(USB\PID_0002\X)", std::nullopt},
    {R"(ACPI\PNP0501\1)", std::nullopt},
    {"USB", std::nullopt},
    {"", std::nullopt},
};

TEST(ParseUsbId, TakesVendorProductInterfaceAndInstanceAsGiven) {
  for (const IdCase& c : kIdCases) {
    EXPECT_EQ(ParseUsbId(c.id), c.parts) << c.id;
  }
}

struct PortCase {
  const char* what;
  std::vector<std::string> chain;
  std::vector<std::string> hardware_ids;
  WindowsPortIds port;
};

// A USB result. The last argument is the chain position of the entry taken as the USB device, such
// as 1 when an interface or bus-driver port sits below it.
WindowsPortIds Usb(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                   std::optional<std::size_t> device) {
  return {PortType::Usb, vid, pid, std::move(serial), device};
}

// Non-USB results carry zero ids and no serial or device position.
WindowsPortIds Kind(PortType type) {
  return {type, 0, 0, std::nullopt, std::nullopt};
}

// A root hub and a host controller as they appear above a device in the chains below. Neither has
// vendor and product keys, so neither can be taken as the device.
const std::string kRootHub = R"(USB\ROOT_HUB30\4&2D5F5C3&0&0)";
const std::string kXhci = R"(PCI\VEN_8086&DEV_A36D&SUBSYS_08561028&REV_10\3&11583659&0&A0)";

// An interface reports its parent's ids and serial, and a bus-driver port reports the USB device
// above it. The hardware ids give vendor and product only when no parent was read. A malformed USB
// id yields Unknown, even with a PCI controller further up. Bluetooth and PCI chains give their
// type, while ACPI ports and an empty chain give Unknown.
const PortCase kPortCases[] = {
    {"interface of a composite device: its parent's ids and serial, in the device's case",
     {R"(USB\VID_1A2B&PID_0002&MI_00\7&1A2B3C4D&0&0000)", R"(USB\VID_1A2B&PID_0002\Kv01aB)",
      kRootHub, kXhci},
     {R"(USB\VID_1A2B&PID_0002&REV_0100&MI_00)"},
     Usb(0x1A2B, 0x0002, "Kv01aB", 1)},
    {"device without a serial number",
     {R"(USB\VID_1A2B&PID_0002\5&1C2D3E4F&0&3)", kRootHub, kXhci},
     {},
     Usb(0x1A2B, 0x0002, std::nullopt, 0)},
    {"port of a bus driver below the USB device",
     {R"(FTDIBUS\VID_0403+PID_6001+A10K1TDRA\0000)", R"(USB\VID_0403&PID_6001\A10K1TDR)", kRootHub,
      kXhci},
     {R"(FTDIBUS\COMPORT&VID_0403&PID_6001)"},
     Usb(0x0403, 0x6001, "A10K1TDR", 1)},
    {"lower-case keys", {R"(USB\vid_1a2b&pid_0002\ab12)"}, {}, Usb(0x1A2B, 0x0002, "ab12", 0)},
    {"interface whose parent could not be read: the hardware ids give vendor and product",
     {R"(USB\VID_1A2B&PID_0002&MI_00\7&1A2B3C4D&0&0000)"},
     {R"(USB\VID_1A2B&PID_0002&REV_0100&MI_00)", R"(USB\VID_1A2B&PID_0002&MI_00)"},
     Usb(0x1A2B, 0x0002, std::nullopt, std::nullopt)},
    {"unreadable USB ids are not guessed, nor is the port taken for a PCI one",
     {R"(USB\VID_1A2B&PID_00X2\Kv01aB)", kRootHub, kXhci},
     {R"(FTDIBUS\COMPORT&VID_0403&PID_6001)"},
     Kind(PortType::Unknown)},
    {"bluetooth",
     {R"(BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\7&2B7A1B2C&0&000000000000_00000000)",
      R"(BTH\MS_BTHBRB\6&1C2D3E4F&0&1)"},
     {},
     Kind(PortType::Bluetooth)},
    {"pci card",
     {R"(PCI\VEN_1415&DEV_C158&SUBSYS_00011415&REV_00\4&3A2B1C0D&0&00E4)", R"(ACPI\PNP0A08\0)"},
     {},
     Kind(PortType::Pci)},
    {"motherboard port", {R"(ACPI\PNP0501\1)", R"(ACPI\PNP0A03\0)"}, {}, Kind(PortType::Unknown)},
    {"nothing known", {}, {}, Kind(PortType::Unknown)},
};

TEST(ClassifyWindowsPort, FindsTheUsbDeviceAboveThePort) {
  for (const PortCase& c : kPortCases) {
    // A failure message names the case by its description.
    EXPECT_EQ(ClassifyWindowsPort(c.chain, c.hardware_ids), c.port) << c.what;
  }
}

}  // namespace
}  // namespace kvu::serial
