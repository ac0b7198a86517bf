/*
 * Turns a SimulatorRecord into line-based text and back, and moves that text through files.
 * SaveRecord writes the header, then one "key value..." line per scalar field and one line per
 * list entry, with byte strings as upper-case hex. LoadRecord checks the header, splits each later
 * line into words and hands them to Apply, which fills the record by key. Every line SaveRecord
 * writes is one Apply accepts. SaveRecordFile writes a neighbouring file and renames it over the
 * target; LoadRecordFile reads the whole file and parses it with LoadRecord.
 */
#include "support/simulator_record_text.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/text_words.h"

namespace kvu::test {
namespace {

// LoadRecord compares the whole first line against this, so any other header, even one with a
// trailing blank, is refused.
constexpr std::string_view kHeader = "kvu-simulator-record 1";

// Two upper-case digits per byte, high nibble first, so the byte 0x3C becomes "3C". An empty input
// gives "-" so that the field still forms a word; an empty string would vanish when Words splits
// the line and would leave the key without its argument.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (count == 0) return "-";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

std::string Hex(std::string_view text) {
  return Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Accepts only the digits Hex emits, so lower-case hex such as "3c" makes the line bad.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Hex: "-" gives no bytes, while an empty or odd-length text or any non-hex digit fails.
// out is cleared first, so a field read twice holds only the last value.
bool Unhex(std::string_view text, Bytes& out) {
  out.clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = Nibble(text[i]);
    const int low = Nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

// True only when the whole word is a number that fits Number: checking end rejects "12x", and
// from_chars reports out of range for "300" read into a uint8_t.
template <typename Number>
bool Decimal(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// One line's fields into the record; false when the line is not one of the format's.
bool Apply(const std::vector<std::string_view>& w, SimulatorRecord& r) {
  if (w.empty()) return false;
  const std::string_view key = w[0];
  const std::size_t args = w.size() - 1;
  Bytes bytes;
  // Takes exactly one argument of 0 or 1, so "2" or "true" makes the line bad.
  const auto flag = [&](bool& field) {
    unsigned value = 0;
    if (args != 1 || !Decimal(w[1], value) || value > 1) return false;
    field = value == 1;
    return true;
  };
  // Takes one decimal argument of whatever type the field has, so the range check follows the
  // field's width.
  const auto number = [&](auto& field) { return args == 1 && Decimal(w[1], field); };

  // Keeping text as hex stops blanks or line breaks inside it from breaking the line format; each
  // line appends one entry.
  if (key == "text_line" || key == "wire_fault") {
    if (args != 1 || !Unhex(w[1], bytes)) return false;
    (key == "text_line" ? r.text_lines : r.wire_faults).emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  // The fields come in this order: version_info as hex, which must decode to exactly that array's
  // length, then image_size, then a 0/1 CRC flag.
  if (key == "start_frame") {
    StartFrameRecord start;
    unsigned crc = 0;
    if (args != 3 || !Unhex(w[1], bytes) || bytes.size() != start.version_info.size() ||
        !Decimal(w[2], start.image_size) || !Decimal(w[3], crc) || crc > 1) {
      return false;
    }
    start.crc_ok = crc == 1;
    std::copy(bytes.begin(), bytes.end(), start.version_info.begin());
    r.start_frames.push_back(start);
    return true;
  }
  // The sequence comes before the CRC flag and the hex payload, which is the order SaveRecord
  // writes.
  if (key == "data_frame") {
    DataFrameRecord data;
    unsigned crc = 0;
    if (args != 3 || !Decimal(w[1], data.sequence) || !Decimal(w[2], crc) || crc > 1 ||
        !Unhex(w[3], data.data)) {
      return false;
    }
    data.crc_ok = crc == 1;
    r.data_frames.push_back(std::move(data));
    return true;
  }
  // Unhex clears image first, so a repeated image line replaces the earlier one.
  if (key == "image") return args == 1 && Unhex(w[1], r.image);
  if (key == "other_frame_id") {
    std::uint16_t id = 0;
    if (!number(id)) return false;
    r.other_frame_ids.push_back(id);
    return true;
  }
  // Takes any number of percents, including none. Clearing first makes a repeated line replace the
  // list rather than extend it. Each value must fit a byte, so "256" fails.
  if (key == "progress_sent") {
    r.progress_sent.clear();
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::uint8_t percent = 0;
      if (!Decimal(w[i], percent)) return false;
      r.progress_sent.push_back(percent);
    }
    return true;
  }
  // A repeated scalar key overwrites the field, unlike the list keys above, which append.
  if (key == "wake_count") return number(r.wake_count);
  if (key == "boardconfig_count") return number(r.boardconfig_count);
  if (key == "binary_mode_entered") return flag(r.binary_mode_entered);
  if (key == "upgrade_complete_sent") return flag(r.upgrade_complete_sent);
  if (key == "hangups") return number(r.hangups);
  if (key == "bytes_received_at_hangup") return number(r.bytes_received_at_hangup);
  if (key == "frames_received") return number(r.frames_received);
  if (key == "frames_sent") return number(r.frames_sent);
  if (key == "bytes_received") return number(r.bytes_received);
  if (key == "bytes_sent") return number(r.bytes_sent);
  return false;
}

}  // namespace

// List fields with no entries write no lines, while progress_sent always writes its key and leaves
// it bare when the list is empty.
std::string SaveRecord(const SimulatorRecord& r) {
  std::ostringstream out;
  out << kHeader << '\n';
  for (const std::string& line : r.text_lines) out << "text_line " << Hex(line) << '\n';
  out << "wake_count " << r.wake_count << '\n';
  out << "boardconfig_count " << r.boardconfig_count << '\n';
  out << "binary_mode_entered " << (r.binary_mode_entered ? 1 : 0) << '\n';
  for (const StartFrameRecord& start : r.start_frames) {
    out << "start_frame " << Hex(start.version_info.data(), start.version_info.size()) << ' '
        << start.image_size << ' ' << (start.crc_ok ? 1 : 0) << '\n';
  }
  for (const DataFrameRecord& data : r.data_frames) {
    out << "data_frame " << data.sequence << ' ' << (data.crc_ok ? 1 : 0) << ' ' << Hex(data.data)
        << '\n';
  }
  out << "image " << Hex(r.image) << '\n';
  for (const std::uint16_t id : r.other_frame_ids) out << "other_frame_id " << id << '\n';
  out << "progress_sent";
  for (const std::uint8_t percent : r.progress_sent) out << ' ' << unsigned{percent};
  out << '\n';
  out << "upgrade_complete_sent " << (r.upgrade_complete_sent ? 1 : 0) << '\n';
  out << "hangups " << r.hangups << '\n';
  out << "bytes_received_at_hangup " << r.bytes_received_at_hangup << '\n';
  for (const std::string& fault : r.wire_faults) out << "wire_fault " << Hex(fault) << '\n';
  out << "frames_received " << r.frames_received << '\n';
  out << "frames_sent " << r.frames_sent << '\n';
  out << "bytes_received " << r.bytes_received << '\n';
  out << "bytes_sent " << r.bytes_sent << '\n';
  return out.str();
}

tl::expected<SimulatorRecord, std::string> LoadRecord(std::string_view text) {
  // When the text has no newline, the whole text is taken as the header line.
  const std::size_t first_end = std::min(text.find('\n'), text.size());
  if (text.substr(0, first_end) != kHeader)
    return tl::unexpected(std::string("not a simulator record"));
  SimulatorRecord record;
  // This is one past the header's newline. With no newline it lands past the end, the loop does
  // not run, and a default record comes back.
  std::size_t at = first_end + 1;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // Blank lines, such as the one after a trailing newline, are skipped. The first bad line ends
    // the load, and the error quotes at most 80 of its characters.
    if (!line.empty() && !Apply(Words(line), record)) {
      return tl::unexpected("bad record line \"" + std::string(line.substr(0, 80)) + "\"");
    }
    at = end + 1;
  }
  return record;
}

tl::expected<void, std::string> SaveRecordFile(const SimulatorRecord& record,
                                               const std::string& path) {
  // The rename replaces path in one step, so a reader of path sees either the previous file or the
  // whole new one.
  const std::string partial = path + ".partial";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << SaveRecord(record);
    // A failure to open or to write leaves the stream failed, which the flush result shows; the
    // partial file is then left in place.
    if (!out.flush()) return tl::unexpected("cannot write " + partial);
  }
  std::error_code error;
  // The error_code overload reports failure instead of throwing.
  std::filesystem::rename(partial, path, error);
  if (error) return tl::unexpected("cannot rename " + partial + ": " + error.message());
  return {};
}

tl::expected<SimulatorRecord, std::string> LoadRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot open " + path);
  // Binary mode keeps the bytes as written, so LoadRecord sees the same newlines SaveRecord
  // produced.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return LoadRecord(text);
}

}  // namespace kvu::test
