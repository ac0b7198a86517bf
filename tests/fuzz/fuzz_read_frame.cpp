// Reads frames off arbitrary bytes until the reader fails. Every frame must take exactly its
// own size off the port, and every failure must be one the input explains.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "dravonel_serial/read_frame.h"
#include "support/memory_port.h"

namespace {

std::size_t WireSize(const kvu::ReceivedFrame& frame) {
  return std::visit(
      [](const auto& record) -> std::size_t {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (requires { Record::kSize; }) {
          return Record::kSize;
        } else {
          return kvu::FrameHeader::kSize;
        }
      },
      frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the largest read: 0 for no bound, else 1 to 7 bytes per read.
  const std::size_t max_chunk = data[0] % 8;
  kvu::test::MemoryPort port(std::vector<std::uint8_t>(data + 1, data + size), max_chunk);
  std::size_t before = port.Consumed();
  while (true) {
    const auto frame = kvu::ReadFrame(port);
    if (!frame) {
      // A checksum mismatch takes the whole version response; any other failure is the port
      // running dry.
      const std::string& error = frame.error();
      const bool mismatch = error.starts_with("Error version checksum received ") &&
                            port.Consumed() - before == kvu::FrameVersionRequestResponse::kSize;
      const bool ran_dry =
          error.starts_with("Error reading ") && error.ends_with(": Operation timed out");
      if (!(mismatch || (ran_dry && port.Remaining() == 0))) {
        std::abort();
      }
      break;
    }
    if (port.Consumed() - before != WireSize(*frame)) {
      std::abort();
    }
    before = port.Consumed();
  }
  if (!port.Writes().empty()) {
    std::abort();
  }
  return 0;
}
