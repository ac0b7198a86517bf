/*
 * Checks the text HexDumpText produces and that HexDump hands that text to a Console. Each line
 * holds up to 16 bytes. It starts with an eight-digit hex offset and two spaces, then the
 * upper-case hex bytes padded to full width and two more spaces. The bytes follow between bars,
 * with anything outside 0x20 to 0x7E shown as a dot. The whole dump ends with an extra empty line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravonel_serial/text_mode.h"

namespace kvu {
namespace {

struct DumpCase {
  const char* label;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Bytes from 0x41 upward read as A, B, C and so on in the character column.
std::vector<std::uint8_t> Counting(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(0x41 + i);
  return bytes;
}

// Empty input still yields the final newline. A short last line is padded so its bars line up with
// those of full lines. Space and tilde are the printable bounds, while 0x1F, 0x7F and above print
// as dots.
const DumpCase kDumpCases[] = {
    {"empty", {}, "\n"},
    {"one full line", Counting(16),
     "00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n\n"},
    {"seventeen bytes", Counting(17),
     "00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n"
     "00000010  51                                               |Q|\n\n"},
    {"binarymode", Bytes("binarymode\r"),
     "00000000  62 69 6E 61 72 79 6D 6F 64 65 0D                 |binarymode.|\n\n"},
    {"character column",
     {0x0D, 0x7F, 0x80, 0x20, 0x7E, 0x1F, 0xFF},
     "00000000  0D 7F 80 20 7E 1F FF                             |... ~..|\n\n"},
};

TEST(HexDumpText, GivesTheDumpLines) {
  for (const auto& c : kDumpCases) {
    EXPECT_EQ(HexDumpText(c.bytes), c.text) << c.label;
  }
}

// 33 bytes make lines at offsets 0x00, 0x10 and 0x20, printed in hex.
TEST(HexDumpText, OffsetsCountSixteenBytesALine) {
  const std::string dump = HexDumpText(std::vector<std::uint8_t>(33, 0x2E));
  EXPECT_NE(dump.find("\n00000010  2E"), std::string::npos);
  EXPECT_NE(dump.find("\n00000020  2E "), std::string::npos);
  EXPECT_EQ(dump.substr(dump.size() - 2), "\n\n");
}

// The dump must reach the console in a single Write call whose text equals HexDumpText.
TEST(HexDump, PrintsTheDumpToTheConsoleInOnePiece) {
  struct Pieces final : Console {
    void Write(std::string_view text) override { pieces.emplace_back(text); }
    std::vector<std::string> pieces;
  };
  const auto bytes = Bytes("boardconfig list\r");
  Pieces console;
  HexDump(console, bytes);
  EXPECT_THAT(console.pieces, testing::ElementsAre(HexDumpText(bytes)));
}

}  // namespace
}  // namespace kvu
