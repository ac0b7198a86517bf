#include "platform/serial/serial_port.h"

namespace kvu::serial {

tl::expected<void, IoError> SerialPort::ReadExact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = Read(buffer.subspan(filled));
    if (!got) return tl::unexpected(got.error());
    // A read never gives 0 for a non-empty buffer; should one do so, the data has run out
    // and looping on it would never end.
    if (*got == 0) return tl::unexpected(IoError::UnexpectedEof());
    filled += *got;
  }
  return {};
}

tl::expected<void, IoError> SerialPort::WriteAll(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto took = Write(bytes.subspan(sent));
    if (!took) return tl::unexpected(took.error());
    if (*took == 0) return tl::unexpected(IoError::WriteZero());
    sent += *took;
  }
  return {};
}

}  // namespace kvu::serial
