/*
 * Handles the beltpack's text side: waking its command interpreter, sending a text command, and
 * formatting hex dumps for the console. Both public wake functions share Wake, which clears the
 * port, raises DTR, writes the wake text and drains replies. They differ only in whether the drain
 * has a deadline. ClearBuffer runs an unbounded wake on a port it opens itself, and
 * SendTextCommand dumps the text to the console before writing it.
 */
#include "dravonel_serial/text_mode.h"

#include <algorithm>
#include <array>

namespace kvu {

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::size_t kDumpWidth = 16;

void AppendHexByte(std::string& out, std::uint8_t byte) {
  // The high nibble indexes the digit table and the low nibble follows, so 0x3C gives '3' then
  // 'C'.
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

void AppendOffset(std::string& out, std::size_t offset) {
  // At least 8 digits; more only once the offset needs them.
  std::array<char, 2 * sizeof(std::size_t)> digits{};
  std::size_t count = 0;
  // The do-while gives offset 0 one digit. Digits come out lowest first and are emitted in reverse
  // after the zero padding, so 0x1A0 gives count 3, five zeros, then "000001A0".
  do {
    digits[count++] = kHexDigits[offset & 0x0F];
    offset >>= 4;
  } while (offset != 0);
  for (std::size_t i = count; i < 8; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

tl::expected<DrainEnd, WakeError> Wake(serial::SerialPort& port,
                                       std::optional<SteadyTime> drain_until) {
  if (auto done = port.Discard(serial::Buffer::All); !done) {
    return tl::make_unexpected(WakeError{done.error()});
  }
  if (auto done = port.SetDtr(true); !done) return tl::make_unexpected(WakeError{done.error()});
  if (auto done = port.Discard(serial::Buffer::Input); !done) {
    return tl::make_unexpected(WakeError{done.error()});
  }
  if (auto done = port.WriteAll(AsBytes(kWakeText)); !done) {
    return tl::make_unexpected(WakeError{done.error()});
  }
  // Whatever the beltpack says to the fake command is thrown away; the failed read that
  // ends the drain (normally a timeout) is its normal end.
  std::array<std::uint8_t, ReadBufferSize> buffer;
  while (port.Read(buffer)) {
    // The deadline is checked only after a read that succeeded, so Bound means data was still
    // arriving past it. A silent port ends the loop through the failed read instead.
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until) return DrainEnd::Bound;
  }
  // Any failed read, whether a timeout or a port failure, ends here with the same value, and its
  // error is not passed on.
  return DrainEnd::FailedRead;
}

}  // namespace

tl::expected<void, WakeError> WakeCommandInterpreter(serial::SerialPort& port) {
  // With no deadline the drain can only end as FailedRead, so the value is dropped.
  return Wake(port, std::nullopt).map([](DrainEnd) {});
}

tl::expected<DrainEnd, WakeError> WakeCommandInterpreterUntil(serial::SerialPort& port,
                                                              SteadyTime drain_until) {
  return Wake(port, drain_until);
}

tl::expected<void, SendTextError> SendTextCommand(serial::SerialPort& port, std::string_view text,
                                                  Console& console) {
  HexDump(console, AsBytes(text));
  // One write call; the beltpack's text interface takes a command this short at once.
  if (auto written = port.Write(AsBytes(text)); !written) {
    return tl::make_unexpected(SendTextError{SendTextError::Step::Write, written.error()});
  }
  if (auto flushed = port.Flush(); !flushed) {
    return tl::make_unexpected(SendTextError{SendTextError::Step::Flush, flushed.error()});
  }
  return {};
}

void ClearBuffer(const Link& link, std::string_view port_name) {
  auto port = link.ports.Open(port_name, BeltpackPortSettings(), link.timeouts.clear_buffer);
  // A port that fails to open is ignored without any output.
  if (!port) return;
  auto woken = WakeCommandInterpreter(**port);
  // Only the wake text's write fails with an I/O failure; the other steps are silent.
  if (!woken && std::holds_alternative<IoError>(woken.error())) {
    PrintLine(link.console, "ClearBuffer: write_all failed!");
  }
}

std::string HexDumpText(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up, so 17 bytes take two lines and an empty span takes none.
  const std::size_t lines = (bytes.size() + kDumpWidth - 1) / kDumpWidth;
  out.reserve(lines * (8 + 2 + 3 * kDumpWidth + 2 + kDumpWidth + 2) + 1);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kDumpWidth) {
    const auto run = bytes.subspan(offset, std::min(kDumpWidth, bytes.size() - offset));
    AppendOffset(out, offset);
    out.append("  ");
    for (const std::uint8_t byte : run) {
      AppendHexByte(out, byte);
      out.push_back(' ');
    }
    // Pads a short last line so the character column lines up: 5 bytes leave 33 spaces.
    out.append(3 * (kDumpWidth - run.size()), ' ');
    out.append(" |");
    for (const std::uint8_t byte : run) {
      out.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
    }
    out.append("|\n");
  }
  // Empty input gives only this line feed.
  out.push_back('\n');
  return out;
}

void HexDump(Console& console, std::span<const std::uint8_t> bytes) {
  console.Write(HexDumpText(bytes));
}

void PrintLine(Console& console, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  console.Write(text);
}

}  // namespace kvu
