/*
 * Reads one frame from the serial port in one or two exact reads. The header comes first, and its
 * id picks the frame type. For a sized frame, ReadWhole reads the rest into an array that starts
 * with a copy of the header, and the frame's FromBytes then decodes it. The version response is
 * also checked against a CRC16 of its bytes. Header-only kinds and unknown ids return without a
 * second read, and each failure is a text with a prefix for its frame kind.
 */
#include "dravonel_serial/read_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "dravonel_serial/crc16.h"

namespace kvu {
namespace {

using Header = std::array<std::uint8_t, FrameHeader::kSize>;

// The whole frame: the header already read, then one read-exact for the rest.
// `failure` is the error text up to the read failure's plain form.
template <std::size_t Size>
tl::expected<std::array<std::uint8_t, Size>, std::string> ReadWhole(serial::SerialPort& port,
                                                                    const Header& header,
                                                                    std::string_view failure) {
  // Size is the whole frame and must be at least the header size, since the tail read starts at
  // that offset.
  std::array<std::uint8_t, Size> bytes{};
  std::copy(header.begin(), header.end(), bytes.begin());
  // ReadExact either fills the whole tail or fails; on failure the bytes are dropped and only the
  // error text is returned.
  if (auto read = port.ReadExact(std::span(bytes).subspan(FrameHeader::kSize)); !read) {
    return tl::unexpected(std::string(failure) + read.error().Plain());
  }
  return bytes;
}

template <typename Frame>
tl::expected<ReceivedFrame, std::string> ReadFixed(serial::SerialPort& port, const Header& header,
                                                   std::string_view failure) {
  // map wraps a successful byte array in ReceivedFrame and passes a read failure's text through
  // unchanged.
  return ReadWhole<Frame::kSize>(port, header, failure).map([](const auto& bytes) {
    return ReceivedFrame(Frame::FromBytes(bytes));
  });
}

tl::expected<ReceivedFrame, std::string> ReadVersionResponse(serial::SerialPort& port,
                                                             const Header& header) {
  constexpr std::size_t kSize = FrameVersionRequestResponse::kSize;
  auto bytes = ReadWhole<kSize>(port, header, "Error reading version response: ");
  if (!bytes) {
    return tl::unexpected(std::move(bytes).error());
  }
  // The CRC covers every byte except the last two, header included, and is compared with the
  // checksum that the decoded frame carries.
  const std::uint16_t expected = Crc16(std::span(*bytes).first(kSize - 2));
  auto frame = FrameVersionRequestResponse::FromBytes(*bytes);
  // A mismatch rejects the whole frame; the text carries the received frame's debug form and the
  // expected value.
  if (frame.checksum != expected) {
    return tl::unexpected(fmt::format("Error version checksum received {} differs from expected {}",
                                      frame.DebugText(), expected));
  }
  return frame;
}

}  // namespace

tl::expected<ReceivedFrame, std::string> ReadFrame(serial::SerialPort& port) {
  Header header{};
  if (auto read = port.ReadExact(header); !read) {
    // A failed header read gets its own prefix, and nothing after it is read.
    return tl::unexpected("Error reading in frame: " + read.error().Plain());
  }
  // Only the id is looked at; sync and version are taken as they come.
  const std::uint16_t id = FrameHeader::FromBytes(header).id;
  switch (id) {
    case IdGenericResponse:
      return ReadFixed<FrameGenericResponse>(port, header,
                                             "Error reading generic response header: ");
    // These kinds are complete in the header alone, so no second read follows and the next bytes
    // are left for the next call.
    case IdHeaderOnly:
      return HeaderOnly{};
    case IdUpgradeEnded:
      return UpgradeEnded{};
    case IdVersionResponse:
      return ReadVersionResponse(port, header);
    case IdUpgradeComplete:
      return ReadFixed<FrameUpgradeComplete>(port, header, "Error reading upgrade complete: ");
    case IdProgressUpdate:
      return ReadFixed<FrameProgressUpdate>(port, header, "Error reading progress update: ");
    case IdFlashReady:
      return ReadFixed<FrameFlashReady>(port, header, "Error reading flash ready: ");
    default:
      // No resynchronisation: whatever follows these 4 bytes starts the next frame.
      return OtherId{id};
  }
}

}  // namespace kvu
