/*
 * Writes a benchmark upgrade file of pseudo-random bytes whose image length is stored
 * little-endian at offset 8.
 */
#include "beltpack_bench_support.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace kvu::bench {

void WriteUpgradeFile(const std::string& path, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The fixed seed makes every run write the same bytes.
  std::mt19937 random(42);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // The image is what follows the 36-byte header, so 262144 bytes give 262108.
  const std::uint32_t image_length = static_cast<std::uint32_t>(size - 36);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(image_length >> (8 * i));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

}  // namespace kvu::bench
