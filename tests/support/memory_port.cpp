/*
 * Serves reads from a fixed byte vector and keeps each write whole, for tests that need a port
 * without a device; Discard, SetDtr, SetTimeout and Flush do nothing and succeed.
 */
#include "support/memory_port.h"

#include <algorithm>
#include <utility>

namespace kvu::test {

MemoryPort::MemoryPort(std::vector<std::uint8_t> input, std::size_t max_chunk)
    : input_(std::move(input)), max_chunk_(max_chunk) {}

tl::expected<void, SerialError> MemoryPort::Discard(serial::Buffer) {
  return {};
}

tl::expected<void, SerialError> MemoryPort::SetDtr(bool) {
  return {};
}

tl::expected<void, SerialError> MemoryPort::SetTimeout(serial::Milliseconds) {
  return {};
}

tl::expected<std::size_t, IoError> MemoryPort::Read(std::span<std::uint8_t> buffer) {
  // Every Read counts toward Reads(), an empty one included.
  ++reads_;
  if (buffer.empty()) {
    return 0;
  }
  if (Remaining() == 0) {
    return tl::unexpected(IoError::TimedOut());
  }
  // Example: 10 input bytes, a max_chunk of 4 and an 8-byte buffer give reads of 4, 4 and 2, then
  // TimedOut.
  std::size_t count = std::min(buffer.size(), Remaining());
  if (max_chunk_ != 0) {
    count = std::min(count, max_chunk_);
  }
  std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
  position_ += count;
  return count;
}

tl::expected<std::size_t, IoError> MemoryPort::Write(std::span<const std::uint8_t> bytes) {
  writes_.emplace_back(bytes.begin(), bytes.end());
  return bytes.size();
}

tl::expected<void, IoError> MemoryPort::Flush() {
  return {};
}

}  // namespace kvu::test
