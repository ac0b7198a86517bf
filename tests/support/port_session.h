#pragma once

// Sessions of a port layer, recorded and replayed, so that a conversation with a real beltpack
// (or the simulator) runs again as a test without hardware.
//
// RecordingPorts sits over another port layer and notes every call made through it: the
// opens with their settings and timeouts, the bytes sent, the bytes or the failure received,
// and when each happened. ReplayPorts plays such a session back: every call must be the one
// recorded next, with the same arguments and bytes, and gets the recorded result; the first
// call that differs is a mismatch and fails, as does every call after it.
//
// The file format is text, one call a line, after the header line "kvu-port-session 1":
//
//   +<microseconds since the start> <call> <arguments> -> <result>
//
//   open name=<hex> baud=115200 data=8 parity=none stop=1 flow=hardware dtr=1 timeout=1500
//   close
//   discard input|output|all           dtr 1|0           timeout <milliseconds>
//   read <buffer size>                 write <hex>       flush
//
// Results: "ok", a byte count (write), hex bytes (read, "-" for none), or a failure:
//   io os <code> <kind> <hex message> | io simple <kind> <hex message> | io custom <kind> <hex>
//   serial <kind> <io kind> <hex description>
// Lines starting with '#' are comments. A later version adds calls or fields; a reader refuses
// a version it does not know.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/serial/serial_port.h"

namespace kvu::test {

inline constexpr int kPortSessionVersion = 1;

struct PortCall {
  enum class Op { Open, Close, Discard, SetDtr, SetTimeout, Read, Write, Flush };
  Op op = Op::Open;
  std::chrono::microseconds at{0};  // since the recording began

  // Arguments, as the op has them.
  std::string name;                             // Open
  serial::PortSettings settings;                // Open
  serial::Milliseconds timeout{0};              // Open, SetTimeout
  serial::Buffer buffer = serial::Buffer::All;  // Discard
  bool level = false;                           // SetDtr
  std::size_t asked = 0;                        // Read: the buffer's size
  std::vector<std::uint8_t> bytes;              // Write: sent; Read: received

  // Result: none (success), or the failure.
  std::size_t taken = 0;  // Write: the count taken
  std::optional<std::variant<IoError, SerialError>> failure;
};

struct PortSession {
  std::vector<PortCall> calls;
};

std::string SaveSession(const PortSession& session);
tl::expected<PortSession, std::string> LoadSession(std::string_view text);
tl::expected<PortSession, std::string> LoadSessionFile(const std::string& path);

// Records every call made through it. Ports it opens may outlive it. Thread-safe.
class RecordingPorts final : public serial::PortOpener {
 public:
  explicit RecordingPorts(serial::PortOpener& inner);

  tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> Open(
      std::string_view name, const serial::PortSettings& settings,
      serial::Milliseconds timeout) override;

  PortSession Session() const;

  struct Log;

 private:
  serial::PortOpener& inner_;
  std::shared_ptr<Log> log_;
};

// Plays a recorded session back. The port name of an open is not compared, so a session
// recorded on COM7 replays on any name. Thread-safe.
class ReplayPorts final : public serial::PortOpener {
 public:
  explicit ReplayPorts(PortSession session);

  tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> Open(
      std::string_view name, const serial::PortSettings& settings,
      serial::Milliseconds timeout) override;

  // The first call that differed from the recording, and the recorded calls never made;
  // empty when the session was replayed exactly.
  std::vector<std::string> Problems() const;

  struct Player;

 private:
  std::shared_ptr<Player> player_;
};

}  // namespace kvu::test
