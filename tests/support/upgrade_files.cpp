/*
 * Builds deterministic upgrade-file bytes for tests and places them in temporary files that delete
 * themselves. Callers pass a size of at least FirmwareImage::kHeaderSize, because the header bytes
 * are written by index.
 */
#include "support/upgrade_files.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "firmware_image/firmware_image.h"

namespace kvu::test {

Bytes UpgradeFileBytes(std::size_t size, std::uint32_t image_length) {
  Bytes bytes(size);
  // The pattern wraps modulo 256, so byte 40 is 283, stored as 27.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Bytes 8 to 11 hold image_length little-endian, so 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(image_length >> (8 * i));
  for (std::size_t i = 12; i < FirmwareImage::kHeaderSize; ++i) {
    bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return bytes;
}

Bytes UpgradeFileBytes(std::size_t size) {
  return UpgradeFileBytes(size, static_cast<std::uint32_t>(size - FirmwareImage::kHeaderSize));
}

TempFile::TempFile(const Bytes& bytes) : bytes_(bytes) {
  // The pid keeps test processes that run at once apart, the counter files within one.
  static std::atomic<int> counter{0};
  path_ = (std::filesystem::temp_directory_path() /
           ("kvu-upgrade-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bxf"))
              .string();
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes_.data()),
             static_cast<std::streamsize>(bytes_.size()));
}

TempFile::~TempFile() {
  // Removal errors are ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace kvu::test
