/*
 * Declares the records of the beltpack upgrade protocol. Every frame starts with the same
 * four-byte header. Incoming records have fixed sizes and are decoded by FromBytes. Outgoing
 * records are built by New, which also fills in the checksum, and are written by ToBytes.
 * ReceivedFrame gathers every incoming kind into a single variant. Each kSize is the whole frame
 * on the wire, header and trailing checksum included.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "firmware_image/version_info.h"

namespace kvu {

// Every FrameHeader starts with these values unless FromBytes reads others.
inline constexpr std::uint8_t FrameSync = 0x7B;
inline constexpr std::uint8_t FrameVersion = 1;
// With FrameUpgradeData::kOverhead, a full chunk makes a 241-byte data frame.
inline constexpr std::size_t DataChunkSize = 227;

enum FrameId : std::uint16_t {
  IdGenericResponse = 0x0001,
  IdHeaderOnly = 0x0002,
  IdUpgradeEnded = 0x0003,
  IdVersionResponse = 0x0101,
  IdUpgradeStart = 0x0102,
  IdUpgradeData = 0x0103,
  IdUpgradeComplete = 0x0104,
  IdProgressUpdate = 0x0105,
  IdFlashReady = 0x0107,
};

struct FrameHeader {
  // 1 byte sync + 1 byte version + 2 bytes id.
  static constexpr std::size_t kSize = 4;
  std::uint8_t sync = FrameSync;
  std::uint8_t version = FrameVersion;
  std::uint16_t id = 0;

  static FrameHeader FromBytes(std::span<const std::uint8_t> bytes);
  std::string DebugText() const;
  // Compares sync, version and id.
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Incoming frames. Each FromBytes takes a sequence that begins with the header and holds at
// least kSize bytes, and copies every field unchanged from its offset.
struct FrameGenericResponse {
  // 4 + 2 + 1 + 2 + 2 = 11.
  static constexpr std::size_t kSize = 11;
  FrameHeader header;
  std::uint16_t request_id = 0;
  std::uint8_t ack_nack = 0;  // 1 = ACK
  std::uint16_t reason = 0;
  std::uint16_t checksum = 0;

  static FrameGenericResponse FromBytes(std::span<const std::uint8_t> bytes);
  std::string DebugText() const;
  friend bool operator==(const FrameGenericResponse&, const FrameGenericResponse&) = default;
};

struct FrameProgressUpdate {
  // 4 + 1 + 1 + 1 + 2 = 9.
  static constexpr std::size_t kSize = 9;
  FrameHeader header;
  std::uint8_t stage = 0;
  std::uint8_t percent_complete = 0;
  bool success = false;
  std::uint16_t checksum = 0;

  static FrameProgressUpdate FromBytes(std::span<const std::uint8_t> bytes);
  std::string DebugText() const;
  friend bool operator==(const FrameProgressUpdate&, const FrameProgressUpdate&) = default;
};

struct FrameVersionRequestResponse {
  // 4 + 1 + 24 + 24 + 2 = 55.
  static constexpr std::size_t kSize = 55;
  FrameHeader header;
  std::uint8_t active_bank = 0;
  VersionInfo bank1;
  VersionInfo bank2;
  std::uint16_t checksum = 0;

  static FrameVersionRequestResponse FromBytes(std::span<const std::uint8_t> bytes);
  std::string DebugText() const;
  friend bool operator==(const FrameVersionRequestResponse&,
                         const FrameVersionRequestResponse&) = default;
};

struct FrameFlashReady {
  // Only the header and the checksum.
  static constexpr std::size_t kSize = 6;
  FrameHeader header;
  std::uint16_t checksum = 0;

  static FrameFlashReady FromBytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const FrameFlashReady&, const FrameFlashReady&) = default;
};

struct FrameUpgradeComplete {
  // 4 + 1 + 2 = 7.
  static constexpr std::size_t kSize = 7;
  FrameHeader header;
  std::uint8_t status = 0;
  std::uint16_t checksum = 0;

  static FrameUpgradeComplete FromBytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const FrameUpgradeComplete&, const FrameUpgradeComplete&) = default;
};

// Outgoing frames.
struct FrameUpgradeStart {
  // 4 + 24 + 4 + 2 = 34.
  static constexpr std::size_t kSize = 34;
  FrameHeader header;
  VersionInfo version_info;
  std::uint32_t image_size = 0;
  std::uint16_t checksum = 0;

  static FrameUpgradeStart New(const VersionInfo& version_info, std::uint32_t image_size);
  // Wire order with the stored checksum; nothing is recomputed.
  std::vector<std::uint8_t> ToBytes() const;
};

struct FrameUpgradeData {
  // Header 4 + sequence 4 + length 4 + checksum 2, with the data bytes coming on top.
  static constexpr std::size_t kOverhead = 14;
  FrameHeader header;
  std::uint32_t sequence = 0;
  // This is held separately from `data`. New sets it to data.size().
  std::uint32_t length = 0;
  std::vector<std::uint8_t> data;  // the record's own copy
  std::uint16_t checksum = 0;

  static FrameUpgradeData New(std::uint32_t sequence, std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> ToBytes() const;
};

// Kinds of ReceivedFrame without a record.
struct HeaderOnly {
  friend bool operator==(HeaderOnly, HeaderOnly) = default;
};
struct UpgradeEnded {
  friend bool operator==(UpgradeEnded, UpgradeEnded) = default;
};
struct OtherId {
  // This is the header id exactly as received.
  std::uint16_t id = 0;
  friend bool operator==(OtherId, OtherId) = default;
};

// One frame taken off the port. VersionResponse carries a record whose checksum matched.
using ReceivedFrame =
    std::variant<FrameGenericResponse, FrameProgressUpdate, FrameFlashReady, FrameUpgradeComplete,
                 FrameVersionRequestResponse, HeaderOnly, UpgradeEnded, OtherId>;

}  // namespace kvu
