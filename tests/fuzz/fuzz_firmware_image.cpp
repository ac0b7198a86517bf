// Feeds arbitrary upgrade files to FirmwareImage::Read through a real file, since the reader
// takes a path.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/io_error.h"
#include "firmware_image/firmware_image.h"

namespace {

// One scratch file per fuzzing process, removed when the process ends.
class ScratchFile {
 public:
  // The process id is in the name, so parallel fuzzing processes never share a file.
  ScratchFile()
      : path_((std::filesystem::temp_directory_path() /
               ("kvu-fuzz-firmware-image-" + std::to_string(getpid()) + ".bxf"))
                  .string()) {}
  ~ScratchFile() {
    // Uses the error_code overload so that a failed removal cannot throw out of a destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::string& Write(const std::uint8_t* data, std::size_t size) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // Aborts if the write failed, so a reader error is never blamed on the input.
    if (!out) std::abort();
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile kScratch;
  const auto image = kvu::FirmwareImage::Read(kScratch.Write(data, size));

  // The file needs the header plus the little-endian 32-bit length at bytes 8 to 11. For example,
  // bytes 10 00 00 00 add 16. Inputs under 12 bytes need only the header.
  std::uint64_t needed = kvu::FirmwareImage::kHeaderSize;
  if (size >= 12) {
    needed += static_cast<std::uint64_t>(data[8]) | static_cast<std::uint64_t>(data[9]) << 8 |
              static_cast<std::uint64_t>(data[10]) << 16 |
              static_cast<std::uint64_t>(data[11]) << 24;
  }
  if (size < needed) {
    if (image ||
        image.error() != "read upgrade file failed: " + kvu::IoError::UnexpectedEof().Debug()) {
      std::abort();
    }
    return 0;
  }
  if (!image) std::abort();
  if (image->content.size() != size || !std::equal(data, data + size, image->content.begin())) {
    std::abort();
  }
  // image_length is widened to 64 bits so the sum cannot wrap.
  if (image->content.size() <
      kvu::FirmwareImage::kHeaderSize + std::uint64_t{image->image_length}) {
    std::abort();
  }
  // The version info must be the bytes from offset 12 on.
  if (!(image->version_info == kvu::VersionInfo::FromBytes(data + 12))) std::abort();
  return 0;
}
