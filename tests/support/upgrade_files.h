#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvu::test {

using Bytes = std::vector<std::uint8_t>;

// An upgrade file of `size` bytes (at least the 36-byte header) whose header claims
// `image_length` image bytes and carries a recognisable version record; the other bytes follow
// a fixed pattern, so every run sends the same frames.
Bytes UpgradeFileBytes(std::size_t size, std::uint32_t image_length);

// As above, with an image_length that covers exactly the rest of the file.
Bytes UpgradeFileBytes(std::size_t size);

// Writes `bytes` to a file of its own in the system's temporary directory and removes it again
// on destruction.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  const Bytes& Contents() const { return bytes_; }

 private:
  std::string path_;
  Bytes bytes_;
};

}  // namespace kvu::test
