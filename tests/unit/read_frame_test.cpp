/*
 * Tests ReadFrame on in-memory ports. Each known frame kind must decode into its ReceivedFrame
 * alternative and consume exactly its own bytes, so that the following frame still starts on a
 * header. Table cases run twice, once with unlimited reads and once with one byte per read, to
 * show that the result does not depend on how the stream is split. Further tests cover the version
 * response checksum, ids that decode as a header only, truncated input and read failures. They
 * check the exact error text and that ReadFrame never writes to the port.
 */
#include "dravonel_serial/read_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravonel_serial/crc16.h"
#include "support/memory_port.h"

namespace kvu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::MemoryPort;

// Only the 0 entry lets the first test count reads, because then each read-exact is served by a
// single Read.
constexpr std::size_t kChunkSizes[] = {0, 1};  // whole reads, then one byte per read

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cuts a frame one byte short, so the last read-exact runs out of data.
Bytes WithoutLast(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Replaces a success with a fixed marker, so a comparison against error text still fails readably
// when a frame came back.
std::string ErrorOf(const tl::expected<ReceivedFrame, std::string>& result) {
  return result ? "(a frame)" : result.error();
}

// A version response with bank bytes 1..5 and 6..10, zero sources and the given checksum.
Bytes VersionResponse(std::uint16_t checksum) {
  // The header is sync 0x7B, version 1 and the id in little-endian order, then the active bank and
  // bank 1's five version bytes, matching VersionResponseRecord.
  Bytes bytes = {0x7B, 0x01, 0x01, 0x01, 0x02, 1, 2, 3, 4, 5};
  // Nineteen zero bytes form each bank's source field (the 19-element ver_source in the error text
  // below). The total is 10 + 19 + 5 + 19 + 2 = 55 bytes, which puts the checksum at indices 53
  // and 54.
  bytes.resize(bytes.size() + 19, 0);
  bytes.insert(bytes.end(), {6, 7, 8, 9, 10});
  bytes.resize(bytes.size() + 19, 0);
  // The checksum goes low byte first, the same order as the id.
  bytes.push_back(static_cast<std::uint8_t>(checksum));
  bytes.push_back(static_cast<std::uint8_t>(checksum >> 8));
  return bytes;
}
// The checksum that ReadFrame expects for VersionResponse's 53 covered bytes, as the
// wrong-checksum error reports it.
constexpr std::uint16_t kVersionResponseCrc = 38636;

// The record that VersionResponse(kVersionResponseCrc) must decode to; fields not named here, such
// as ver_source, stay zero.
FrameVersionRequestResponse VersionResponseRecord() {
  return FrameVersionRequestResponse{
      .header = {.sync = 0x7B, .version = 1, .id = 0x0101},
      .active_bank = 2,
      .bank1 = {.ver_major = 1, .ver_minor = 2, .ver_product = 3, .ver_rev = 4, .ver_type = 5},
      .bank2 = {.ver_major = 6, .ver_minor = 7, .ver_product = 8, .ver_rev = 9, .ver_type = 10},
      .checksum = kVersionResponseCrc};
}

// One frame's bytes and the ReceivedFrame that ReadFrame must give for them; `name` only labels
// failures.
struct FrameCase {
  const char* name;
  Bytes bytes;
  ReceivedFrame expected;
};

// Only the version response's checksum is verified. The generic response, upgrade complete and
// flash ready cases carry arbitrary checksums, which are kept as read. Ids that ReadFrame does not
// decode for receiving, even ones it sends, come back as OtherId after only the 4-byte header.
std::vector<FrameCase> FrameCases() {
  return {
      {"generic response",
       {0x7B, 0x01, 0x01, 0x00, 0x02, 0x01, 0x01, 0x05, 0x00, 0x34, 0x12},
       FrameGenericResponse{.header = {.sync = 0x7B, .version = 1, .id = 0x0001},
                            .request_id = 258,
                            .ack_nack = 1,
                            .reason = 5,
                            .checksum = 0x1234}},
      {"header only", {0x7B, 0x01, 0x02, 0x00}, HeaderOnly{}},
      {"upgrade ended", {0x7B, 0x01, 0x03, 0x00}, UpgradeEnded{}},
      {"version response", VersionResponse(kVersionResponseCrc), VersionResponseRecord()},
      {"upgrade complete",
       {0x7B, 0x01, 0x04, 0x01, 0x01, 0xFF, 0xFF},
       FrameUpgradeComplete{
           .header = {.sync = 0x7B, .version = 1, .id = 0x0104}, .status = 1, .checksum = 0xFFFF}},
      // Wrong sync, version and checksum are all accepted.
      {"progress update",
       {0x00, 0x09, 0x05, 0x01, 0x02, 0x2A, 0x02, 0x00, 0x00},
       FrameProgressUpdate{.header = {.sync = 0, .version = 9, .id = 0x0105},
                           .stage = 2,
                           .percent_complete = 42,
                           .success = true,
                           .checksum = 0}},
      {"flash ready",
       {0x7B, 0x01, 0x07, 0x01, 0xCD, 0xAB},
       FrameFlashReady{.header = {.sync = 0x7B, .version = 1, .id = 0x0107}, .checksum = 0xABCD}},
      {"sent-only start id", {0x7B, 0x01, 0x02, 0x01}, OtherId{0x0102}},
      {"sent-only data id", {0x7B, 0x01, 0x03, 0x01}, OtherId{0x0103}},
      {"unlisted id", {0x7B, 0x01, 0x06, 0x01}, OtherId{0x0106}},
      {"id zero", {0x7B, 0x01, 0x00, 0x00}, OtherId{0x0000}},
  };
}

// Each frame is followed by an UpgradeEnded header. Reading that header second proves that the
// first call stopped exactly at the frame's end.
TEST(ReadFrame, ReadsEachKindAndConsumesExactlyItsBytes) {
  const Bytes next = {0x7B, 0x01, 0x03, 0x00};
  for (const FrameCase& c : FrameCases()) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", max_chunk " << chunk);
      // The port is rebuilt for each chunk size, so each pass starts at byte 0.
      MemoryPort port(Concat(c.bytes, next), chunk);

      const auto frame = ReadFrame(port);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      EXPECT_EQ(*frame, c.expected);
      EXPECT_EQ(port.Consumed(), c.bytes.size());
      if (chunk == 0) {
        // One read-exact for the header and one for the rest, if any.
        EXPECT_EQ(port.Reads(), c.bytes.size() == FrameHeader::kSize ? 1 : 2);
      }

      const auto following = ReadFrame(port);
      ASSERT_TRUE(following.has_value()) << following.error();
      EXPECT_EQ(*following, ReceivedFrame(UpgradeEnded{}));
      // Checked after both reads: decoding a frame must never write to the port.
      EXPECT_TRUE(port.Writes().empty());
    }
  }
}

TEST(ReadFrame, UnlistedIdLeavesTheRestOfItsFrameForTheNextRead) {
  // A start frame echoed back: only its header is taken, and its version bytes 1, 2, 3, 4
  // then read as the header of a frame with id 0x0403.
  VersionInfo info{.ver_major = 1, .ver_minor = 2, .ver_product = 3, .ver_rev = 4};
  // The upgrade start frame serializes with id 0x0102, which ReadFrame treats as an unlisted id.
  MemoryPort port(FrameUpgradeStart::New(info, 1000).ToBytes());

  EXPECT_EQ(ReadFrame(port).value(), ReceivedFrame(OtherId{0x0102}));
  EXPECT_EQ(port.Consumed(), 4u);
  EXPECT_EQ(ReadFrame(port).value(), ReceivedFrame(OtherId{0x0403}));
  EXPECT_EQ(port.Consumed(), 8u);
}

// The error prints the whole decoded record, so every field's printed form is part of the expected
// text. 4660 is the received 0x1234, and 38636 is kVersionResponseCrc.
TEST(ReadFrame, RejectsVersionResponseWithWrongChecksum) {
  MemoryPort port(VersionResponse(0x1234));
  EXPECT_EQ(ErrorOf(ReadFrame(port)),
            std::string(
                "Error version checksum received FrameVersionRequestResponse { header: "
                "FrameHeader { sync: 123, version: 1, id: 257 }, active_bank: 2, bank1: "
                "VersionInfo { ver_major: 1, ver_minor: 2, ver_product: 3, ver_rev: 4, ver_type: "
                "5, ver_source: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }, "
                "bank2: VersionInfo { ver_major: 6, ver_minor: 7, ver_product: 8, ver_rev: 9, "
                "ver_type: 10, ver_source: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                "0] }, checksum: 4660 } differs from expected 38636"));
  // The full 55 bytes are consumed even when the check fails, so the stream stays at the next
  // frame boundary.
  EXPECT_EQ(port.Consumed(), FrameVersionRequestResponse::kSize);
}

// Recomputes the CRC over indices 0..52 with a changed sync so that the frame is valid. It then
// flips one bit of index 52, the last covered byte, to show that every byte before the checksum
// counts.
TEST(ReadFrame, VersionResponseChecksumCoversEveryByteBeforeIt) {
  Bytes bytes = VersionResponse(0);
  bytes[0] = 0x00;  // sync is not examined, but it is checksummed
  const std::uint16_t crc = Crc16(std::span(bytes).first(53));
  bytes[53] = static_cast<std::uint8_t>(crc);
  bytes[54] = static_cast<std::uint8_t>(crc >> 8);
  MemoryPort good(bytes);
  EXPECT_TRUE(ReadFrame(good).has_value());

  bytes[52] ^= 0x01;
  MemoryPort bad(bytes);
  const auto result = ReadFrame(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Error version checksum received "));
}

TEST(ReadFrame, TruncatedFramesFailWithTheirText) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // Each prefix ends in a different stage: no bytes at all, part of the header, or part of one
  // kind's body. Header failures read "in frame", while body failures name their kind.
  const Case cases[] = {
      {{}, "Error reading in frame: Operation timed out"},
      {{0x7B, 0x01, 0x05}, "Error reading in frame: Operation timed out"},
      {{0x7B, 0x01, 0x01, 0x00, 1, 2, 3, 4, 5, 6},
       "Error reading generic response header: Operation timed out"},
      {WithoutLast(VersionResponse(kVersionResponseCrc)),
       "Error reading version response: Operation timed out"},
      {{0x7B, 0x01, 0x04, 0x01, 1, 2}, "Error reading upgrade complete: Operation timed out"},
      {{0x7B, 0x01, 0x05, 0x01}, "Error reading progress update: Operation timed out"},
      {{0x7B, 0x01, 0x07, 0x01, 1}, "Error reading flash ready: Operation timed out"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(testing::Message()
                   << c.error << ", " << c.bytes.size() << " bytes, max_chunk " << chunk);
      MemoryPort port(c.bytes, chunk);
      EXPECT_EQ(ErrorOf(ReadFrame(port)), c.error);
      // What arrived before the failure is gone; nothing is written in reply.
      EXPECT_EQ(port.Remaining(), 0u);
      EXPECT_TRUE(port.Writes().empty());
    }
  }
}

// Delivers its bytes, then fails every read with a system error.
class FailingPort : public MemoryPort {
 public:
  using MemoryPort::MemoryPort;
  // Passes reads through while stored bytes remain and fails only once they are gone. In the test
  // below, the header and one body byte arrive and the failure falls inside the progress update's
  // body.
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    if (Remaining() == 0) {
      // OS code 5 with its message. The expected error shows that ReadFrame embeds it as the
      // message followed by "(os error 5)".
      return tl::unexpected(IoError::Os(5, IoErrorKind::PermissionDenied, "Access is denied."));
    }
    return MemoryPort::Read(buffer);
  }
};

TEST(ReadFrame, EmbedsThePlainFormOfTheReadFailure) {
  FailingPort port(Bytes{0x7B, 0x01, 0x05, 0x01, 0x02});
  EXPECT_EQ(ErrorOf(ReadFrame(port)),
            "Error reading progress update: Access is denied. (os error 5)");
}

}  // namespace
}  // namespace kvu
