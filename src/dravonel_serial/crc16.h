#pragma once

#include <cstdint>
#include <span>

namespace kvu {

// CRC-16/IBM-3740 (CCITT-FALSE): poly 0x1021, init 0xFFFF, no reflection, no final XOR.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

}  // namespace kvu
