/*
 * Encodes and decodes the beltpack upgrade frames, with every multi-byte field little-endian.
 * Incoming records are read field by field at fixed offsets, and their checksum is copied without
 * being checked. For outgoing frames, New and ToBytes share one body builder, so the CRC stored by
 * New covers exactly the bytes ToBytes writes ahead of it.
 */
#include "dravonel_serial/frames.h"

#include <cassert>

#include "common/debug_text.h"
#include "dravonel_serial/crc16.h"

namespace kvu {
namespace {

std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // There is no bounds check here; each caller asserts the size first. For example, bytes {0x34,
  // 0x12} give 0x1234.
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    // Lowest byte first: 0x00000102 is written as 02 01 00 00.
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void PutHeader(std::vector<std::uint8_t>& out, const FrameHeader& header) {
  out.push_back(header.sync);
  out.push_back(header.version);
  PutU16(out, header.id);
}

void PutVersionInfo(std::vector<std::uint8_t>& out, const VersionInfo& info) {
  // Five one-byte fields, then the source bytes. The frame offsets (banks at 5 and 29) mean each
  // VersionInfo takes 24 bytes on the wire.
  out.insert(out.end(),
             {info.ver_major, info.ver_minor, info.ver_product, info.ver_rev, info.ver_type});
  out.insert(out.end(), info.ver_source.begin(), info.ver_source.end());
}

// The frame's bytes up to its checksum, in wire order.
std::vector<std::uint8_t> StartFrameBody(const FrameUpgradeStart& frame) {
  std::vector<std::uint8_t> out;
  // kSize includes the two checksum bytes, so ToBytes appends them without reallocating.
  out.reserve(FrameUpgradeStart::kSize);
  PutHeader(out, frame.header);
  PutVersionInfo(out, frame.version_info);
  PutU32(out, frame.image_size);
  return out;
}

std::vector<std::uint8_t> DataFrameBody(const FrameUpgradeData& frame) {
  std::vector<std::uint8_t> out;
  // The overhead of 14 is header 4 + sequence 4 + length 4 + checksum 2. A full 227-byte chunk
  // therefore makes a 241-byte frame.
  out.reserve(FrameUpgradeData::kOverhead + frame.data.size());
  PutHeader(out, frame.header);
  PutU32(out, frame.sequence);
  PutU32(out, frame.length);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

}  // namespace

FrameHeader FrameHeader::FromBytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  // Layout: sync at 0, version at 1, id at 2 and 3.
  return FrameHeader{.sync = bytes[0], .version = bytes[1], .id = U16(bytes, 2)};
}

std::string FrameHeader::DebugText() const {
  return DebugRecord("FrameHeader")
      .Field("sync", sync)
      .Field("version", version)
      .Field("id", id)
      .Done();
}

FrameGenericResponse FrameGenericResponse::FromBytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  // Offsets: request_id at 4, ack_nack at 6, reason at 7 and 8, checksum at 9 and 10, for 11 bytes
  // in total.
  return FrameGenericResponse{.header = FrameHeader::FromBytes(bytes),
                              .request_id = U16(bytes, 4),
                              .ack_nack = bytes[6],
                              .reason = U16(bytes, 7),
                              .checksum = U16(bytes, 9)};
}

std::string FrameGenericResponse::DebugText() const {
  return DebugRecord("FrameGenericResponse")
      .Raw("header", header.DebugText())
      .Field("request_id", request_id)
      .Field("ack_nack", ack_nack)
      .Field("reason", reason)
      .Field("checksum", checksum)
      .Done();
}

FrameProgressUpdate FrameProgressUpdate::FromBytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  // Any nonzero byte at 6 counts as success.
  return FrameProgressUpdate{.header = FrameHeader::FromBytes(bytes),
                             .stage = bytes[4],
                             .percent_complete = bytes[5],
                             .success = bytes[6] != 0,
                             .checksum = U16(bytes, 7)};
}

std::string FrameProgressUpdate::DebugText() const {
  return DebugRecord("FrameProgressUpdate")
      .Raw("header", header.DebugText())
      .Field("stage", stage)
      .Field("percent_complete", percent_complete)
      .Field("success", success)
      .Field("checksum", checksum)
      .Done();
}

FrameVersionRequestResponse FrameVersionRequestResponse::FromBytes(
    std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  // Offsets: bank1 at 5 to 28, bank2 at 29 to 52, checksum at 53 and 54, for 55 bytes in total.
  return FrameVersionRequestResponse{.header = FrameHeader::FromBytes(bytes),
                                     .active_bank = bytes[4],
                                     .bank1 = VersionInfo::FromBytes(bytes.data() + 5),
                                     .bank2 = VersionInfo::FromBytes(bytes.data() + 29),
                                     .checksum = U16(bytes, 53)};
}

std::string FrameVersionRequestResponse::DebugText() const {
  return DebugRecord("FrameVersionRequestResponse")
      .Raw("header", header.DebugText())
      .Field("active_bank", active_bank)
      .Raw("bank1", bank1.DebugText())
      .Raw("bank2", bank2.DebugText())
      .Field("checksum", checksum)
      .Done();
}

FrameFlashReady FrameFlashReady::FromBytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  return FrameFlashReady{.header = FrameHeader::FromBytes(bytes), .checksum = U16(bytes, 4)};
}

FrameUpgradeComplete FrameUpgradeComplete::FromBytes(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kSize);
  return FrameUpgradeComplete{
      .header = FrameHeader::FromBytes(bytes), .status = bytes[4], .checksum = U16(bytes, 5)};
}

FrameUpgradeStart FrameUpgradeStart::New(const VersionInfo& version_info,
                                         std::uint32_t image_size) {
  // Sync and version take their header defaults. The checksum stays 0 until the next line sets it.
  FrameUpgradeStart frame{.header = FrameHeader{.id = IdUpgradeStart},
                          .version_info = version_info,
                          .image_size = image_size};
  // The checksum field is not part of the body, so its placeholder value of 0 does not affect the
  // CRC.
  frame.checksum = Crc16(StartFrameBody(frame));
  return frame;
}

std::vector<std::uint8_t> FrameUpgradeStart::ToBytes() const {
  std::vector<std::uint8_t> out = StartFrameBody(*this);
  PutU16(out, checksum);
  return out;
}

FrameUpgradeData FrameUpgradeData::New(std::uint32_t sequence, std::span<const std::uint8_t> data) {
  // `length` is a copy of data.size() taken here. ToBytes writes `length` and `data` as stored.
  FrameUpgradeData frame{.header = FrameHeader{.id = IdUpgradeData},
                         .sequence = sequence,
                         .length = static_cast<std::uint32_t>(data.size()),
                         .data = std::vector<std::uint8_t>(data.begin(), data.end())};
  frame.checksum = Crc16(DataFrameBody(frame));
  return frame;
}

std::vector<std::uint8_t> FrameUpgradeData::ToBytes() const {
  std::vector<std::uint8_t> out = DataFrameBody(*this);
  PutU16(out, checksum);
  return out;
}

}  // namespace kvu
