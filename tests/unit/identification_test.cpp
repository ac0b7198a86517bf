/*
 * Checks how a serial port is recognised as a beltpack console and how the pmid is taken from a
 * device reply. is_beltpack_port needs all of: a USB port, the beltpack vendor id, product id
 * 0x0002, and a product text containing "Console" in exactly that case. ExtractPmid returns the
 * run of digits after the leftmost "uniqueId=" that is followed by at least one digit, or nullopt.
 */
#include "dravonel_serial/identification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "system_icu.h"

namespace kvu {
namespace {

using serial::PortType;
using serial::SerialPortInfo;

// Only type, ids and product text vary between cases. The name, manufacturer and serial number are
// fixed and play no part in the checks.
SerialPortInfo Entry(PortType type, std::uint16_t vid, std::uint16_t pid,
                     std::optional<std::string> product) {
  SerialPortInfo info;
  info.port_name = "/dev/ttyACM0";
  info.port_type = type;
  info.usb.vid = vid;
  info.usb.pid = pid;
  info.usb.product = std::move(product);
  info.usb.manufacturer = "Kelvantor";
  info.usb.serial_number = "0001";
  return info;
}

struct PortCase {
  const char* label;
  SerialPortInfo info;
  bool beltpack;
};

constexpr std::uint16_t kVid = BeltpackVendorId;
// Flipping one bit gives a vendor id that always differs from the beltpack one.
constexpr std::uint16_t kOtherVid = static_cast<std::uint16_t>(BeltpackVendorId ^ 0x0100);

// "Console" may appear anywhere in the product text. Any of these rejects the port: a lower-case
// match, missing or empty text, another product id or vendor, or any non-USB port type.
const PortCase kPortCases[] = {
    {"console", Entry(PortType::Usb, kVid, 0x0002, "Console"), true},
    {"console among words", Entry(PortType::Usb, kVid, 0x0002, "Beltpack Console Port"), true},
    {"console glued to words", Entry(PortType::Usb, kVid, 0x0002, "XConsoleY"), true},
    {"lower case", Entry(PortType::Usb, kVid, 0x0002, "console"), false},
    {"no product text", Entry(PortType::Usb, kVid, 0x0002, std::nullopt), false},
    {"empty product text", Entry(PortType::Usb, kVid, 0x0002, ""), false},
    {"product id 1", Entry(PortType::Usb, kVid, 0x0001, "Console"), false},
    {"other vendor", Entry(PortType::Usb, kOtherVid, 0x0002, "Console"), false},
    {"pci", Entry(PortType::Pci, kVid, 0x0002, "Console"), false},
    {"bluetooth", Entry(PortType::Bluetooth, kVid, 0x0002, "Console"), false},
    {"unknown kind", Entry(PortType::Unknown, kVid, 0x0002, "Console"), false},
};

TEST(IsBeltpackPort, MatchesTheMakersConsoleInterfaceOnly) {
  for (const auto& c : kPortCases) {
    EXPECT_EQ(is_beltpack_port(c.info), c.beltpack) << c.label;
  }
}

// id is nullopt where no pmid should be found.
struct ReplyCase {
  const char* label;
  std::string reply;
  std::optional<std::string> id;
};

// Replies in ASCII, which need no ICU (Windows without icu.dll, Wine).
const ReplyCase kAsciiReplyCases[] = {
    {"leading zeros", "uniqueId=00123\r\n", "00123"},
    {"inside a listing", "board: bp2\r\nuniqueId=4711\r\nrev=3\r\n", "4711"},
    {"key without digits first", "uniqueId=x foo uniqueId=77", "77"},
    {"key right after a key", "uniqueId=uniqueId=5", "5"},
    {"leftmost wins", "uniqueId=12 uniqueId=34", "12"},
    {"lower-case key", "uniqueid=12", std::nullopt},
    {"digits then letters", "uniqueId=42abc", "42"},
    {"key alone", "uniqueId=", std::nullopt},
    {"empty", "", std::nullopt},
};

// These cases need ICU to classify non-ASCII decimal digits. Arabic-Indic and ASCII digits may mix
// in one run, a non-digit letter ends the run, and invalid UTF-8 around the key does not stop the
// match.
const ReplyCase kUnicodeReplyCases[] = {
    {"arabic-indic digits", "uniqueId=\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
     "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669"},
    {"mixed digit scripts", "uniqueId=1\u06602\r", "1\u06602"},
    {"ascii digits before other text", "uniqueId=42\u00e9", "42"},
    {"invalid bytes around", "\xFF\xFEuniqueId=9\xC0", "9"},
};

// A key followed by no digit is passed over in favour of a later key. The key is matched
// case-sensitively, and the digit run stops at the first non-digit.
TEST(ExtractPmid, TakesTheDigitsOfTheLeftmostKey) {
  for (const auto& c : kAsciiReplyCases) {
    EXPECT_EQ(ExtractPmid(c.reply), c.id) << c.label;
  }
}

TEST(ExtractPmid, TakesDigitsOfEveryScript) {
  // Skips the test rather than failing it where ICU is not available.
  KVU_SKIP_WITHOUT_ICU();
  for (const auto& c : kUnicodeReplyCases) {
    EXPECT_EQ(ExtractPmid(c.reply), c.id) << c.label;
  }
}

}  // namespace
}  // namespace kvu
