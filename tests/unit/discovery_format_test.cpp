/*
 * Checks the text forms the port discovery code produces. One is debug text for Port and
 * SerialPortInfo, with quoted and escaped strings, Some/None for optional USB fields and a bare
 * variant name for non-USB port types. The other is compact JSON for port lists and the
 * upgrade-failure payload, with keys in a fixed order.
 */
#include <gtest/gtest.h>

#include "main/discovery.h"
#include "main/upgrade_workers.h"

namespace kvu {
namespace {

TEST(DiscoveryFormatTest, PortDebugText) {
  EXPECT_EQ(format_port(Port{"00123", "COM7"}), R"(Port { id: "00123", name: "COM7" })");
  // The quote, backslash and newline are escaped inside the quotes instead of being written raw.
  EXPECT_EQ(format_port(Port{"a\"b", "C\\7\n"}), R"(Port { id: "a\"b", name: "C\\7\n" })");
}

TEST(DiscoveryFormatTest, PortInfoDebugTextShowsEveryField) {
  serial::SerialPortInfo usb;
  usb.port_name = "/dev/ttyACM0";
  usb.port_type = serial::PortType::Usb;
  // vid 0x1A2B is printed in decimal as 6699; std::nullopt becomes None and present strings become
  // Some("...") with the tab escaped and the spaces kept.
  usb.usb = {0x1A2B, 2, "KV\t1", std::nullopt, " Console "};
  EXPECT_EQ(FormatPortInfo(usb),
            R"(SerialPortInfo { port_name: "/dev/ttyACM0", port_type: UsbPort(UsbPortInfo { )"
            R"(vid: 6699, pid: 2, serial_number: Some("KV\t1"), manufacturer: None, )"
            R"(product: Some(" Console ") }) })");

  // Port types with no extra data print only their variant name.
  serial::SerialPortInfo pci{"/dev/ttyS4", serial::PortType::Pci, {}};
  EXPECT_EQ(FormatPortInfo(pci),
            R"(SerialPortInfo { port_name: "/dev/ttyS4", port_type: PciPort })");
  serial::SerialPortInfo bt{"/dev/rfcomm0", serial::PortType::Bluetooth, {}};
  EXPECT_EQ(FormatPortInfo(bt),
            R"(SerialPortInfo { port_name: "/dev/rfcomm0", port_type: BluetoothPort })");
  serial::SerialPortInfo other{"COM3", serial::PortType::Unknown, {}};
  EXPECT_EQ(FormatPortInfo(other), R"(SerialPortInfo { port_name: "COM3", port_type: Unknown })");
}

TEST(DiscoveryFormatTest, JsonTextsAreCompactAndOrdered) {
  // An empty list is "[]", and an object's keys come out as id then name with no spaces.
  EXPECT_EQ(JsonText(PortsToJson({})), "[]");
  EXPECT_EQ(JsonText(PortsToJson({{"00123", "COM7"}, {"COM8", "COM8"}})),
            R"([{"id":"00123","name":"COM7"},{"id":"COM8","name":"COM8"}])");
  EXPECT_EQ(JsonText(port_to_json({"a\"b", "C\\7"})), R"({"id":"a\"b","name":"C\\7"})");
  EXPECT_EQ(JsonText(ToJson(UpgradeFailPayload{"COM7"})), R"({"port":"COM7"})");
  // Bytes that are not UTF-8 do not fail the answer.
  EXPECT_EQ(JsonText(port_to_json({"1", "COM\xFF"})),
            "{\"id\":\"1\",\"name\":\"COM\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace kvu
