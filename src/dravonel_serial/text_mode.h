#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "common/console.h"
#include "common/io_error.h"
#include "common/serial_error.h"
#include "dravonel_serial/link.h"
#include "platform/serial/serial_port.h"

namespace kvu {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t ReadBufferSize = 128;

inline constexpr std::string_view kWakeText = "NOT_A_COMMAND\r\r";
inline constexpr std::string_view kBoardConfigListText = "boardconfig list\r";
inline constexpr std::string_view kBinaryModeText = "binarymode\r";

using WakeError = std::variant<SerialError, IoError>;

// Discards both buffers, raises DTR, discards the input, writes the wake text, then drains
// until a read fails (normally one full timeout of silence). A failed drain read counts as
// done. The drain has no bound of its own: a beltpack that keeps talking keeps it going.
tl::expected<void, WakeError> WakeCommandInterpreter(serial::SerialPort& port);

// How a bounded wake's drain ended: at a failed read (the beltpack fell silent, or the port
// failed), or still receiving when `drain_until` had passed.
enum class DrainEnd { FailedRead, Bound };

// WakeCommandInterpreter whose drain also ends at the first read that returns after
// `drain_until`, telling the caller which of the two ended it, so that a beltpack that never
// pauses can be told from one that has finished.
tl::expected<DrainEnd, WakeError> WakeCommandInterpreterUntil(serial::SerialPort& port,
                                                              SteadyTime drain_until);

struct SendTextError {
  enum class Step { Write, Flush };
  Step step;
  IoError error;
};

// HexDump of the text, one write call (a short count is not repeated), then a flush.
tl::expected<void, SendTextError> SendTextCommand(serial::SerialPort& port, std::string_view text,
                                                  Console& console);

// Opens the port for a short wake and closes it again; silent but for one line when the
// wake text cannot be written.
void ClearBuffer(const Link& link, std::string_view port_name);

// The text HexDump prints: 16 bytes a line, offset, hex column, character column, then an
// empty line.
std::string HexDumpText(std::span<const std::uint8_t> bytes);
// The dump goes to the console in one piece, so two dumps never mix.
void HexDump(Console& console, std::span<const std::uint8_t> bytes);

// One line and its line feed, in one piece.
void PrintLine(Console& console, std::string_view line);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kvu
