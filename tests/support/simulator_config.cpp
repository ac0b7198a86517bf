// The simulated beltpack's frames, replies, rules and configurations: everything of
// beltpack_simulator.h but the simulator itself, which needs a pseudo-terminal. Builds on
// every system, so that tests there can build frames and scripts of their own.

#include <algorithm>
#include <array>
#include <utility>

#include "support/beltpack_simulator.h"

namespace kvu::test {

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// --- Frames -------------------------------------------------------------------------------

namespace sim {
namespace {

// Little-endian: 0x1234 is pushed as 0x34, 0x12.
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(Bytes& out, std::uint32_t value) {
  // Also low byte first: 0x01020304 becomes 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
  }
}

Bytes Header(std::uint16_t id) {
  // Every frame starts with these two fixed bytes, then the id in two little-endian bytes, four
  // bytes in all.
  Bytes out{0x7B, 0x01};
  Put16(out, id);
  return out;
}

Bytes Sealed(Bytes frame) {
  // The CRC covers everything already in the frame, header included, and is appended low byte
  // first, adding two bytes.
  Put16(frame, Crc16(frame));
  return frame;
}

}  // namespace

// Written from the definition, not from the code under test: each table entry is the
// bitwise register update of one byte, so the simulator keeps up with an unpaced upgrade.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint16_t, 256> kTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      // Each entry is the register after the byte, placed in the high half, is shifted through
      // eight steps of polynomial 0x1021, most significant bit first.
      auto crc = static_cast<std::uint16_t>(byte << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                             : static_cast<std::uint16_t>(crc << 1);
      }
      t[byte] = crc;
    }
    return t;
  }();
  // Starts from 0xFFFF with no final XOR; each byte indexes the table with its XOR against the
  // register's high byte.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

Bytes GenericResponse(std::uint16_t request_id, std::uint8_t ack_nack, std::uint16_t reason) {
  // Header, request id, ack byte, reason and CRC: 4 + 2 + 1 + 2 + 2 = 11 bytes.
  Bytes out = Header(kIdGenericResponse);
  Put16(out, request_id);
  out.push_back(ack_nack);
  Put16(out, reason);
  return Sealed(std::move(out));
}

Bytes ProgressUpdate(std::uint8_t stage, std::uint8_t percent_complete, std::uint8_t success) {
  Bytes out = Header(kIdProgressUpdate);
  out.push_back(stage);
  out.push_back(percent_complete);
  out.push_back(success);
  return Sealed(std::move(out));
}

Bytes FlashReady() {
  // Header and CRC only, six bytes.
  return Sealed(Header(kIdFlashReady));
}

Bytes UpgradeComplete(std::uint8_t status) {
  Bytes out = Header(kIdUpgradeComplete);
  out.push_back(status);
  return Sealed(std::move(out));
}

Bytes UpgradeEnded() {
  // Unlike the other builders, not sealed: four bytes, the same as HeaderOnly with this id.
  return Header(kIdUpgradeEnded);
}

Bytes HeaderOnly(std::uint16_t id) {
  return Header(id);
}

Bytes VersionResponse(std::uint8_t active_bank, const VersionBytes& bank1,
                      const VersionBytes& bank2) {
  Bytes out = Header(kIdVersionResponse);
  out.push_back(active_bank);
  out.insert(out.end(), bank1.begin(), bank1.end());
  out.insert(out.end(), bank2.begin(), bank2.end());
  return Sealed(std::move(out));
}

Bytes UpgradeStart(const VersionBytes& version_info, std::uint32_t image_size) {
  Bytes out = Header(kIdUpgradeStart);
  out.insert(out.end(), version_info.begin(), version_info.end());
  Put32(out, image_size);
  return Sealed(std::move(out));
}

Bytes UpgradeData(std::uint32_t sequence, std::span<const std::uint8_t> data) {
  Bytes out = Header(kIdUpgradeData);
  Put32(out, sequence);
  // The length is data.size() cut to 32 bits; a 227-byte chunk gives 4 + 4 + 4 + 227 + 2 = 241
  // bytes.
  Put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return Sealed(std::move(out));
}

Bytes WithBadCrc(Bytes frame) {
  // Inverting both trailing bytes makes a sealed frame's CRC wrong in every bit; on an unsealed
  // frame it corrupts the id instead, and frames under two bytes stay unchanged.
  if (frame.size() >= 2) {
    frame[frame.size() - 1] ^= 0xFF;
    frame[frame.size() - 2] ^= 0xFF;
  }
  return frame;
}

}  // namespace sim

// --- Replies and rules --------------------------------------------------------------------

TextReply TextReply::Of(std::string_view text) {
  return TextReply{{ToBytes(text)}, Micros{0}};
}

TextReply TextReply::Split(std::string_view text, const std::vector<std::size_t>& cuts,
                           Micros gap) {
  // Cuts are absolute positions, clamped to the text's end, and must not decrease; "abcdef" with
  // cuts {2, 4} gives "ab", "cd", "ef", always one chunk more than cuts.
  TextReply reply{{}, gap};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, text.size());
    reply.chunks.push_back(ToBytes(text.substr(from, cut - from)));
    from = cut;
  }
  reply.chunks.push_back(ToBytes(text.substr(from)));
  return reply;
}

TextReply BoardconfigReply(std::string_view unique_id) {
  // CRLF-separated key lines ending with the "> " prompt; BoardconfigReplyWithoutId is the same
  // text without the uniqueId line.
  std::string text = "\r\nboardType=BP\r\nhwRevision=3\r\nuniqueId=";
  text += unique_id;
  text += "\r\nregion=EU\r\n> ";
  return TextReply::Of(text);
}

TextReply BoardconfigReplyWithoutId() {
  return TextReply::Of("\r\nboardType=BP\r\nhwRevision=3\r\nregion=EU\r\n> ");
}

Rule RefuseStart(std::uint8_t ack_nack, std::uint16_t reason, std::uint16_t request_id) {
  // The parameters come in a different order than GenericResponse takes them (request id first
  // there); RefuseData likewise takes the frame index before the request id.
  return Rule{Trigger::OnStartFrame,
              0,
              Placement::Instead,
              {SendBytes{sim::GenericResponse(request_id, ack_nack, reason)}}};
}

Rule RefuseData(unsigned data_frame, std::uint16_t request_id, std::uint8_t ack_nack,
                std::uint16_t reason) {
  return Rule{Trigger::OnDataFrame,
              data_frame,
              Placement::Instead,
              {SendBytes{sim::GenericResponse(request_id, ack_nack, reason)}}};
}

Rule ProgressBeforeStartAck(std::uint8_t percent) {
  // Stage is fixed at 2 and success at 1; only the percentage varies.
  return Rule{
      Trigger::OnStartFrame, 0, Placement::Before, {SendBytes{sim::ProgressUpdate(2, percent, 1)}}};
}

Rule ZeroRequestIdBeforeStartAck(std::uint8_t ack_nack) {
  return Rule{Trigger::OnStartFrame,
              0,
              Placement::Before,
              {SendBytes{sim::GenericResponse(0, ack_nack, 0)}}};
}

Rule FlashReadyBeforeStartAck() {
  return Rule{Trigger::OnStartFrame, 0, Placement::Before, {SendBytes{sim::FlashReady()}}};
}

Rule EndUpgradeAt(Trigger trigger, unsigned data_frame) {
  return Rule{trigger, data_frame, Placement::Instead, {SendBytes{sim::UpgradeEnded()}}};
}

Rule FallSilentAt(Trigger trigger, unsigned data_frame) {
  return Rule{trigger, data_frame, Placement::Instead, {FallSilent{}}};
}

Rule StopMidFrameAt(Trigger trigger, unsigned data_frame, Bytes frame, std::size_t count) {
  // A count larger than the frame keeps it whole; an 11-byte generic response with count 5 sends
  // its first five bytes, then nothing more.
  frame.resize(std::min(count, frame.size()));
  return Rule{trigger, data_frame, Placement::Instead, {SendBytes{std::move(frame)}, FallSilent{}}};
}

Rule SendAt(Trigger trigger, unsigned data_frame, Placement placement, Bytes bytes) {
  return Rule{trigger, data_frame, placement, {SendBytes{std::move(bytes)}}};
}

Rule KeepTalkingAt(Trigger trigger, Chatter chatter) {
  // The frame index is 0 and the chatter goes After the trigger's normal answer.
  return Rule{trigger, 0, Placement::After, {std::move(chatter)}};
}

SimulatorConfig SimulatorConfig::GoodUpgrade(unsigned progress_every) {
  SimulatorConfig config;
  // Only the progress interval changes; every other setting keeps the default of SimulatorConfig.
  config.binary.progress_every = progress_every;
  return config;
}

}  // namespace kvu::test
