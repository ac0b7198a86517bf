/*
 * Checks Crc16 against a known check value, against its empty-input result, and against a slow
 * bitwise version of the same CRC on thousands of random buffers. The reference shifts in one bit
 * at a time, MSB first, with polynomial 0x1021, a start value of 0xFFFF and no final XOR.
 */
#include "dravonel_serial/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace kvu {
namespace {

// Bit at a time, straight from the polynomial, to check the table-driven version against.
std::uint16_t BitwiseCrc16(std::span<const std::uint8_t> bytes) {
  // The start value is returned as is when there are no bytes, matching EmptyInputIsInitialValue.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // When the top bit was set, the shift carries it out, so XOR with the polynomial.
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

TEST(Crc16, CheckValue) {
  constexpr std::string_view kDigits = "123456789";
  const std::vector<std::uint8_t> bytes(kDigits.begin(), kDigits.end());
  EXPECT_EQ(Crc16(bytes), 0x29B1);
}

TEST(Crc16, EmptyInputIsInitialValue) {
  EXPECT_EQ(Crc16({}), 0xFFFF);
}

TEST(Crc16, AgreesWithBitwiseReference) {
  // The fixed seed makes every run test the same 3000 buffers of 0 to 600 bytes, so a failure can
  // be reproduced from the round number.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 600);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(random)));
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(byte(random));
    }
    ASSERT_EQ(Crc16(bytes), BitwiseCrc16(bytes))
        << "round " << round << ", " << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace kvu
