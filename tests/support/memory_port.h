#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/serial/serial_port.h"

namespace kvu::test {

// A port that delivers a fixed byte buffer and then times out; records what is written.
class MemoryPort : public serial::SerialPort {
 public:
  // `max_chunk` bounds the bytes of one read (0 = no bound), to model partial reads.
  explicit MemoryPort(std::vector<std::uint8_t> input, std::size_t max_chunk = 0);

  tl::expected<void, SerialError> Discard(serial::Buffer which) override;
  tl::expected<void, SerialError> SetDtr(bool level) override;
  tl::expected<void, SerialError> SetTimeout(serial::Milliseconds timeout) override;
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override;
  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override;
  tl::expected<void, IoError> Flush() override;

  // Bytes handed out by Read so far.
  std::size_t Consumed() const { return position_; }
  std::size_t Remaining() const { return input_.size() - position_; }
  // One entry per Write call.
  const std::vector<std::vector<std::uint8_t>>& Writes() const { return writes_; }

  int Reads() const { return reads_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t max_chunk_;
  std::size_t position_ = 0;
  std::vector<std::vector<std::uint8_t>> writes_;
  int reads_ = 0;
};

}  // namespace kvu::test
