#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "common/io_error.h"
#include "firmware_image/version_info.h"

namespace kvu {

// An upgrade file (bxf) read whole: a 36-byte header (image_length at 8, version_info at 12)
// followed by the image and whatever comes after it. Every byte is sent to the beltpack.
struct FirmwareImage {
  static constexpr std::size_t kHeaderSize = 36;
  // The largest file that the header can describe: the header and an image of 2^32 - 1 bytes.
  static constexpr std::uint64_t kMaxFileSize = kHeaderSize + std::uint64_t{0xFFFFFFFF};

  std::vector<std::uint8_t> content;
  std::uint32_t image_length = 0;
  VersionInfo version_info;

  // Fails with "open upgrade file failed: {}", "failed to read: {}" or
  // "read upgrade file failed: {}" (I/O failures in debug form). Anything but a regular file
  // of at most kMaxFileSize bytes fails as a read, before anything is read or set aside.
  static tl::expected<FirmwareImage, std::string> Read(const std::string& path);
};

// The size of the file at `path` as the file system reports it now, read the same way as
// FirmwareImage::Read reads the file.
tl::expected<std::uint64_t, IoError> FileSize(const std::string& path);

}  // namespace kvu
