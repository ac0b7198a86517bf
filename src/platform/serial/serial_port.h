#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "common/io_error.h"
#include "common/serial_error.h"

namespace kvu::serial {

using Milliseconds = std::chrono::milliseconds;

enum class DataBits { Five, Six, Seven, Eight };
enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };
enum class FlowControl { None, Software, Hardware };

struct PortSettings {
  std::uint32_t baud_rate = 115200;
  DataBits data_bits = DataBits::Eight;
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
  FlowControl flow_control = FlowControl::None;
  bool dtr_on_open = true;  // raised as part of the open; failing to raise it fails the open
};

enum class Buffer { Input, Output, All };

// One open serial port, owned by the operation that opened it and closed on destruction.
//
// Threads: a port is used from one thread at a time; nothing in it is locked. Different
// ports may be used from different threads at once. The open is exclusive: while this
// object lives, every other open of the same port, from this process or another, fails
// with the description "Access is denied.".
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  virtual tl::expected<void, SerialError> Discard(Buffer which) = 0;
  virtual tl::expected<void, SerialError> SetDtr(bool level) = 0;
  // Bounds every later read and write.
  virtual tl::expected<void, SerialError> SetTimeout(Milliseconds timeout) = 0;
  // Returns as soon as at least one byte has arrived (never 0 for a non-empty buffer), or
  // fails with IoError::TimedOut() when the timeout passes without a byte. A line that has
  // hung up (the device is gone) fails at once with a system failure instead.
  virtual tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) = 0;
  // One write call: waits at most the timeout for room, then takes what it can; the count
  // may be short, and 0 when no byte could be written in time.
  virtual tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) = 0;
  // Returns when the bytes written have left the port. Gives up with IoError::TimedOut()
  // after the timeout, as CTS held off would otherwise stall it for ever.
  virtual tl::expected<void, IoError> Flush() = 0;

  // Reads until the buffer is full; the first failed read ends it with that failure.
  tl::expected<void, IoError> ReadExact(std::span<std::uint8_t> buffer);
  // Writes until every byte is taken; a write that takes none fails as IoError::WriteZero().
  tl::expected<void, IoError> WriteAll(std::span<const std::uint8_t> bytes);
};

// Opens ports by name. The protocol code takes one of these so that tests can put a
// recording or failing layer beneath it.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual tl::expected<std::unique_ptr<SerialPort>, SerialError> Open(std::string_view name,
                                                                      const PortSettings& settings,
                                                                      Milliseconds timeout) = 0;
};

// The operating system's serial ports (termios on POSIX, Win32 on Windows). Stateless.
PortOpener& SystemPorts();

}  // namespace kvu::serial
