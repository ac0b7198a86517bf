/*
 * Checks the byte layout of the serial frames: the two upgrade frames built with New and turned
 * into bytes by ToBytes, and the reply frames decoded by FromBytes and shown by DebugText. Each
 * frame starts with a four-byte header: a sync byte, a version byte and a little-endian 16-bit id.
 * Multi-byte fields are little-endian, and each frame ends in a little-endian 16-bit checksum. New
 * sets the checksum to Crc16 over all bytes before it. ToBytes writes whatever checksum is stored,
 * and FromBytes takes every field as it finds it. The helpers below split a serialised frame's
 * checksum from the rest.
 */
#include "dravonel_serial/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "dravonel_serial/crc16.h"

namespace kvu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads the last two bytes low byte first, so 0x98, 0x59 give 0x5998. The frame must hold at least
// two bytes.
std::uint16_t TrailingChecksum(const Bytes& frame) {
  return static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
}

// Everything except the two checksum bytes, which is the span New feeds to Crc16.
Bytes WithoutChecksum(const Bytes& frame) {
  return Bytes(frame.begin(), frame.end() - 2);
}

// The values 1 to 5 are distinct, so a swapped field would show in the serialised bytes.
// ver_source is left value-initialised, all zero.
VersionInfo OneToFive() {
  return VersionInfo{.ver_major = 1, .ver_minor = 2, .ver_product = 3, .ver_rev = 4, .ver_type = 5};
}

// The DebugText of an all-zero 19-byte ver_source, printed as a bracketed list of numbers.
const std::string kZeroSource = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";

// After the header come a 4-byte sequence number, a 4-byte data length, the data and the checksum.
// Here sequence 1 and length 3 precede 'a', 'b', 'c'.
TEST(FrameUpgradeData, AbcChunkSerialisesExactly) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_THAT(FrameUpgradeData::New(1, abc).ToBytes(),
              ElementsAre(0x7B, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                          0x61, 0x62, 0x63, 0x98, 0x59));
}

// With no data the frame is only its overhead: 4 header, 4 sequence, 4 length and 2 checksum
// bytes, 14 in all. The sequence 0x04030201 comes out as 01 02 03 04.
TEST(FrameUpgradeData, EmptyChunkIsHeaderSequenceLengthAndChecksum) {
  const Bytes bytes = FrameUpgradeData::New(0x04030201, {}).ToBytes();
  ASSERT_EQ(bytes.size(), FrameUpgradeData::kOverhead);
  EXPECT_THAT(WithoutChecksum(bytes),
              ElementsAre(0x7B, 0x01, 0x03, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00));
  EXPECT_EQ(TrailingChecksum(bytes), Crc16(WithoutChecksum(bytes)));
}

// Overwriting the caller's chunk after New must leave the frame's bytes unchanged, so the frame
// cannot depend on the caller's buffer.
TEST(FrameUpgradeData, KeepsItsOwnCopyOfTheChunk) {
  Bytes chunk(DataChunkSize);
  std::iota(chunk.begin(), chunk.end(), std::uint8_t{0});
  const FrameUpgradeData frame = FrameUpgradeData::New(7, chunk);
  const Bytes before = frame.ToBytes();
  chunk.assign(chunk.size(), 0xEE);

  EXPECT_EQ(frame.ToBytes(), before);
  // length records the chunk size, and the serialised size is the overhead plus that many data
  // bytes.
  EXPECT_EQ(frame.length, DataChunkSize);
  ASSERT_EQ(before.size(), FrameUpgradeData::kOverhead + DataChunkSize);
  EXPECT_EQ(TrailingChecksum(before), Crc16(WithoutChecksum(before)));
}

// The start frame is header, five version bytes, 19 ver_source bytes, a 4-byte image size and the
// checksum: 34 bytes. 1000 is 0x03E8, so it appears as E8 03 00 00.
TEST(FrameUpgradeStart, SerialisesFieldsThenChecksum) {
  const FrameUpgradeStart frame = FrameUpgradeStart::New(OneToFive(), 1000);
  const Bytes bytes = frame.ToBytes();
  ASSERT_EQ(bytes.size(), FrameUpgradeStart::kSize);

  Bytes expected = {0x7B, 0x01, 0x02, 0x01, 1, 2, 3, 4, 5};
  // Pads with the 19 zero ver_source bytes that follow the header and the five version fields.
  expected.resize(9 + 19, 0);
  expected.insert(expected.end(), {0xE8, 0x03, 0x00, 0x00, 0x41, 0xBD});
  EXPECT_THAT(bytes, ElementsAreArray(expected));
  // The stored checksum matches the last two serialised bytes read low byte first: 41 BD gives
  // 0xBD41.
  EXPECT_EQ(frame.checksum, 0xBD41);
}

// ver_source is filled with 0xA0, 0xA1 and so on, so each byte's position is visible. It must sit
// at offsets 9 to 27, with the size at 28 to 31.
TEST(FrameUpgradeStart, CopiesVersionSourceAndSizeUnchanged) {
  VersionInfo info = OneToFive();
  std::iota(info.ver_source.begin(), info.ver_source.end(), std::uint8_t{0xA0});
  const Bytes bytes = FrameUpgradeStart::New(info, 0x12345678).ToBytes();
  ASSERT_EQ(bytes.size(), FrameUpgradeStart::kSize);
  EXPECT_THAT(Bytes(bytes.begin() + 9, bytes.begin() + 28), ElementsAreArray(info.ver_source));
  EXPECT_THAT(Bytes(bytes.begin() + 28, bytes.begin() + 32), ElementsAre(0x78, 0x56, 0x34, 0x12));
  EXPECT_EQ(TrailingChecksum(bytes), Crc16(WithoutChecksum(bytes)));
}

// ToBytes does not recompute the checksum: a value stored after New is what gets written, even
// when it does not match the content.
TEST(FrameSerialisers, WriteTheStoredChecksum) {
  FrameUpgradeStart start = FrameUpgradeStart::New(OneToFive(), 1000);
  start.checksum = 0x1234;
  EXPECT_EQ(TrailingChecksum(start.ToBytes()), 0x1234);

  FrameUpgradeData data = FrameUpgradeData::New(1, Bytes{'a'});
  data.checksum = 0xBEEF;
  EXPECT_EQ(TrailingChecksum(data.ToBytes()), 0xBEEF);
}

// The generic response is 11 bytes: header, 16-bit request_id, one ack_nack byte, 16-bit reason
// and checksum. Bytes 02 01 give request_id 258 and 34 12 give checksum 4660. Byte fields print as
// numbers, not characters.
TEST(FrameGenericResponse, ParsesAndShowsItsDebugText) {
  const Bytes bytes = {0x7B, 0x01, 0x01, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00, 0x34, 0x12};
  const auto frame = FrameGenericResponse::FromBytes(bytes);
  EXPECT_EQ(frame.DebugText(),
            "FrameGenericResponse { header: FrameHeader { sync: 123, version: 1, id: 1 }, "
            "request_id: 258, ack_nack: 1, reason: 0, checksum: 4660 }");
}

TEST(FrameGenericResponse, TakesEveryFieldUnchanged) {
  // Sync 0, version 9 and a checksum unrelated to the content are all taken as they stand.
  const Bytes bytes = {0x00, 0x09, 0x01, 0x00, 0x21, 0x43, 0x07, 0x65, 0x87, 0xA9, 0xCB};
  EXPECT_EQ(FrameGenericResponse::FromBytes(bytes),
            (FrameGenericResponse{.header = {.sync = 0, .version = 9, .id = 1},
                                  .request_id = 0x4321,
                                  .ack_nack = 7,
                                  .reason = 0x8765,
                                  .checksum = 0xCBA9}));
}

TEST(FrameProgressUpdate, ParsesAndShowsItsDebugText) {
  // A progress update is 9 bytes: header, stage, percent_complete, success and checksum. Id bytes
  // 05 01 give 261.
  const Bytes bytes = {0x7B, 0x01, 0x05, 0x01, 0x02, 0x2A, 0x01, 0x34, 0x12};
  EXPECT_EQ(FrameProgressUpdate::FromBytes(bytes).DebugText(),
            "FrameProgressUpdate { header: FrameHeader { sync: 123, version: 1, id: 261 }, "
            "stage: 2, percent_complete: 42, success: true, checksum: 4660 }");
}

// Any non-zero success byte must decode as true, checked for 0, 1, 2 and 0xFF. The header fields
// are kept whatever their values.
TEST(FrameProgressUpdate, KeepsAnyHeaderAndReadsNonZeroSuccessAsTrue) {
  struct Case {
    std::uint8_t success_byte;
    bool success;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{0xFF, true}}) {
    const Bytes bytes = {0x00, 0x09, 0x05, 0x01, 0x11, 0x63, c.success_byte, 0xAA, 0xBB};
    const auto frame = FrameProgressUpdate::FromBytes(bytes);
    EXPECT_EQ(frame, (FrameProgressUpdate{.header = {.sync = 0, .version = 9, .id = 0x0105},
                                          .stage = 0x11,
                                          .percent_complete = 99,
                                          .success = c.success,
                                          .checksum = 0xBBAA}))
        << "success byte " << int{c.success_byte};
    // Checksum bytes AA BB read low first give 0xBBAA, which is 48042.
    EXPECT_EQ(frame.DebugText(),
              "FrameProgressUpdate { header: FrameHeader { sync: 0, version: 9, id: 261 }, "
              "stage: 17, percent_complete: 99, success: " +
                  std::string(c.success ? "true" : "false") + ", checksum: 48042 }");
  }
}

// Flash-ready is header and checksum only, 6 bytes. Upgrade-complete adds one status byte, 7
// bytes, where 0xC8 gives status 200.
TEST(FrameFlashReadyAndUpgradeComplete, TakeEveryFieldUnchanged) {
  const Bytes ready = {0x01, 0x02, 0x07, 0x01, 0x34, 0x12};
  EXPECT_EQ(
      FrameFlashReady::FromBytes(ready),
      (FrameFlashReady{.header = {.sync = 1, .version = 2, .id = 0x0107}, .checksum = 0x1234}));

  const Bytes complete = {0x7B, 0x03, 0x04, 0x01, 0xC8, 0x78, 0x56};
  EXPECT_EQ(FrameUpgradeComplete::FromBytes(complete),
            (FrameUpgradeComplete{.header = {.sync = 0x7B, .version = 3, .id = 0x0104},
                                  .status = 200,
                                  .checksum = 0x5678}));
}

// Filling the frame with 0, 1, 2 and so on makes each field show its own offset. The header is at
// 0 to 3, active_bank at 4, bank1 at 5 to 28, bank2 at 29 to 52 and the checksum at 53 to 54, so
// kSize is 55.
TEST(FrameVersionRequestResponse, TakesEveryFieldFromItsOffset) {
  Bytes bytes(FrameVersionRequestResponse::kSize);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  const auto frame = FrameVersionRequestResponse::FromBytes(bytes);

  EXPECT_EQ(frame.header, (FrameHeader{.sync = 0, .version = 1, .id = 0x0302}));
  EXPECT_EQ(frame.active_bank, 4);
  // Each bank is 24 bytes: five version fields starting at the value first, then 19 ver_source
  // bytes starting at first + 5.
  const auto check_bank = [](const VersionInfo& bank, std::uint8_t first) {
    EXPECT_THAT(
        (Bytes{bank.ver_major, bank.ver_minor, bank.ver_product, bank.ver_rev, bank.ver_type}),
        ElementsAre(first, first + 1, first + 2, first + 3, first + 4));
    Bytes source(19);
    std::iota(source.begin(), source.end(), static_cast<std::uint8_t>(first + 5));
    EXPECT_THAT(bank.ver_source, ElementsAreArray(source));
  };
  check_bank(frame.bank1, 5);
  check_bank(frame.bank2, 29);
  // Little-endian: byte 53 is the low half and byte 54 the high half.
  EXPECT_EQ(frame.checksum, 54 << 8 | 53);
}

TEST(FrameVersionRequestResponse, ShowsNestedRecordsInItsDebugText) {
  // A header with id bytes 01 01 (257), followed by active_bank 2.
  Bytes bytes = {0x7B, 0x01, 0x01, 0x01, 0x02};
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  bytes.resize(bytes.size() + 19, 0);
  bytes.insert(bytes.end(), {6, 7, 8, 9, 10});
  // Eighteen zeros and a final 255 make bank2's ver_source differ from bank1's only in its last
  // byte, which shows the printed list runs to all 19 elements.
  bytes.resize(bytes.size() + 18, 0);
  bytes.push_back(255);
  bytes.insert(bytes.end(), {0x34, 0x12});
  ASSERT_EQ(bytes.size(), FrameVersionRequestResponse::kSize);

  EXPECT_EQ(FrameVersionRequestResponse::FromBytes(bytes).DebugText(),
            "FrameVersionRequestResponse { header: FrameHeader { sync: 123, version: 1, id: 257 "
            "}, active_bank: 2, bank1: VersionInfo { ver_major: 1, ver_minor: 2, ver_product: 3, "
            "ver_rev: 4, ver_type: 5, ver_source: " +
                kZeroSource +
                " }, bank2: VersionInfo { ver_major: 6, ver_minor: 7, ver_product: 8, ver_rev: 9, "
                "ver_type: 10, ver_source: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                "0, 255] }, checksum: 4660 }");
}

}  // namespace
}  // namespace kvu
