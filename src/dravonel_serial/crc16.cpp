/*
 * Computes a table-driven, most-significant-bit-first CRC-16 with polynomial 0x1021. The 256-entry
 * table is computed at compile time, and two of its entries are checked by static_assert.
 */
#include "dravonel_serial/crc16.h"

#include <array>

namespace kvu {
namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      // `crc` is wider than 16 bits, so the shifted-out bit is dropped only when the value is
      // stored. For i = 1: 0x0100 shifts up to 0x8000, then (0x8000 << 1) ^ 0x1021 = 0x11021,
      // which is stored as 0x1021.
      crc = (crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1;
    }
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1021 && kTable[255] == 0x1EF0);

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    // The table index is the CRC's top byte XOR the input byte. The old low byte moves into the
    // top byte.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

}  // namespace kvu
