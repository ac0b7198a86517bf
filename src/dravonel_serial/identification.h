#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravonel_serial/link.h"
#include "platform/serial/port_info.h"

namespace kvu {

// The maker's USB vendor id: the build setting KVU_BELTPACK_VENDOR_ID, whose default is in the
// top CMakeLists.txt and nowhere else.
#ifndef KVU_BELTPACK_VENDOR_ID
#error "KVU_BELTPACK_VENDOR_ID comes from the build"
#endif
inline constexpr std::uint16_t BeltpackVendorId = KVU_BELTPACK_VENDOR_ID;
inline constexpr std::uint16_t BeltpackProductId = 0x0002;
inline constexpr std::string_view BeltpackProductText = "Console";

// One detected beltpack. `id` is the port name when the probe read no id.
struct Port {
  std::string id;
  std::string name;

  friend bool operator==(const Port&, const Port&) = default;
};

bool is_beltpack_port(const serial::SerialPortInfo& info);

// Reads the beltpack id over the port's text command mode. Never fails: any failure gives
// the port name as the id.
Port QueryPmid(const serial::SerialPortInfo& info, const Link& link = SystemLink());

// The digits of the leftmost "uniqueId=(\d+)" (\d: any Unicode decimal digit).
std::optional<std::string> ExtractPmid(std::string_view reply);

}  // namespace kvu
