/*
 * Tests the one-line debug text builders. DebugRecord collects named fields through chained calls
 * and Done renders "Name { a: 1, b: 2 }". Raw inserts already formatted text, so records can nest,
 * and Text quotes and escapes a string. DebugList joins preformatted items in brackets, and
 * DebugBytes does the same for bytes in decimal.
 */
#include "common/debug_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvu {
namespace {

// Shared nested record; the id parameter lets each caller vary one visible field.
std::string Header(std::uint16_t id) {
  return DebugRecord("FrameHeader")
      .Field("sync", std::uint8_t{123})
      .Field("version", std::uint8_t{1})
      .Field("id", id)
      .Done();
}

TEST(DebugRecordTest, WritesNestedRecordsOnOneLine) {
  // Raw places Header's text unquoted after "header: ", giving a record inside a record on one
  // line.
  const std::string generic = DebugRecord("FrameGenericResponse")
                                  .Raw("header", Header(1))
                                  .Field("request_id", std::uint16_t{258})
                                  .Field("ack_nack", std::uint8_t{1})
                                  .Field("reason", std::uint16_t{0})
                                  .Field("checksum", std::uint16_t{4660})
                                  .Done();
  EXPECT_EQ(generic,
            "FrameGenericResponse { header: FrameHeader { sync: 123, version: 1, id: 1 }, "
            "request_id: 258, ack_nack: 1, reason: 0, checksum: 4660 }");

  // 0x0105 appears as 261 in the output: 1*256 + 5. Fields are written in decimal, and the bool as
  // true or false.
  const std::string progress = DebugRecord("FrameProgressUpdate")
                                   .Raw("header", Header(0x0105))
                                   .Field("stage", std::uint8_t{2})
                                   .Field("percent_complete", std::uint8_t{42})
                                   .Field("success", true)
                                   .Field("checksum", std::uint16_t{4660})
                                   .Done();
  EXPECT_EQ(progress,
            "FrameProgressUpdate { header: FrameHeader { sync: 123, version: 1, id: 261 }, "
            "stage: 2, percent_complete: 42, success: true, checksum: 4660 }");
}

TEST(DebugRecordTest, WritesValuesOfEveryKind) {
  DebugRecord record("Port");
  // Text wraps the value in quotes and escapes the inner quote and newline; a negative int and the
  // largest uint64 print in full.
  record.Text("id", "say \"x\"\n").Field("off", false).Field("minus", -7);
  record.Field("big", std::uint64_t{18446744073709551615u});
  EXPECT_EQ(std::move(record).Done(),
            R"(Port { id: "say \"x\"\n", off: false, minus: -7, big: 18446744073709551615 })");
  // A record with no fields renders as its bare name, without braces.
  EXPECT_EQ(DebugRecord("Empty").Done(), "Empty");
}

TEST(DebugListTest, JoinsItemsAndBytes) {
  const std::vector<std::string> none;
  const std::vector<std::string> items = {"A { x: 1 }", "B"};
  const std::vector<std::uint8_t> bytes = {0, 7, 255};
  // Empty containers still give brackets, never an empty string.
  EXPECT_EQ(DebugList(none), "[]");
  EXPECT_EQ(DebugList(items), "[A { x: 1 }, B]");
  EXPECT_EQ(DebugBytes(bytes), "[0, 7, 255]");
  EXPECT_EQ(DebugBytes({}), "[]");
}

}  // namespace
}  // namespace kvu
