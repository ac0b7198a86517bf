#pragma once

#include <cstddef>

#include "common/console.h"
#include "platform/serial/serial_port.h"

namespace kvu {

using serial::Milliseconds;

// 115200 8N1, RTS/CTS, DTR raised on open: every open of a beltpack port uses these.
serial::PortSettings BeltpackPortSettings();

// The product's timeout of each use of a beltpack port, for its whole open unless it says
// otherwise.
inline constexpr Milliseconds ProbeTimeout{500};
inline constexpr Milliseconds kClearBufferTimeout{1500};
// From the upgrade's open, and set again once the drain after "binarymode" has ended.
inline constexpr Milliseconds kUpgradeTimeout{60'000};
// Set just before the drain after "binarymode".
inline constexpr Milliseconds kBinaryModeDrainTimeout{500};

// The timeout of each use of a beltpack port, and the probe's overall bounds. The defaults
// are the product's; tests pass shorter ones.
struct LinkTimeouts {
  Milliseconds probe = ProbeTimeout;
  Milliseconds clear_buffer = kClearBufferTimeout;
  Milliseconds upgrade = kUpgradeTimeout;
  Milliseconds binarymode_drain = kBinaryModeDrainTimeout;
  // A beltpack that never pauses must not keep discovery busy forever: the probe's wake
  // drain and its reply collection each end once this much time has passed...
  Milliseconds probe_phase_limit{5'000};
  // ...and the reply collection also once it holds this many bytes.
  std::size_t probe_reply_limit = 64 * 1024;
};

// The ports to open, the timeouts to use and where the diagnostic lines go; the protocol
// operations take nothing else.
struct Link {
  serial::PortOpener& ports;
  LinkTimeouts timeouts;
  Console& console = StandardOutput();
};

// The operating system's ports with the product's timeouts, printing to standard output.
Link SystemLink();

}  // namespace kvu
