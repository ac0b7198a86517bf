#pragma once

#include <string>
#include <tl/expected.hpp>

#include "dravonel_serial/frames.h"
#include "platform/serial/serial_port.h"

namespace kvu {

// Reads exactly one incoming frame with at most two read-exact calls; never writes. Fails
// with one of the reader's texts ("Error reading in frame: {}" and the others).
tl::expected<ReceivedFrame, std::string> ReadFrame(serial::SerialPort& port);

}  // namespace kvu
