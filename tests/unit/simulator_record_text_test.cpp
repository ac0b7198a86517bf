// The simulator's record as text, which the Windows tests under Wine read from the Linux side.

#include "support/simulator_record_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/upgrade_files.h"

namespace kvu::test {
namespace {

// Fills every field with a non-default value so that a field lost or mis-parsed on the round trip
// changes the saved text. This includes an empty and a non-UTF-8 text line, a second default start
// frame, an empty data frame, and progress values at both 0 and 255.
SimulatorRecord EveryField() {
  SimulatorRecord r;
  r.text_lines = {"NOT_A_COMMAND", "", "with blank and \xFF"};
  r.wake_count = 2;
  r.boardconfig_count = 3;
  r.binary_mode_entered = true;
  StartFrameRecord start;
  // Gives each version_info byte a distinct value (0xA0, 0xA1, and so on), so swapped or dropped
  // positions are caught.
  for (std::size_t i = 0; i < start.version_info.size(); ++i) {
    start.version_info[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  start.image_size = 65536;
  start.crc_ok = true;
  r.start_frames = {start, StartFrameRecord{}};
  r.data_frames = {{1, {0x00, 0x7B, 0xFF}, true}, {2, {}, false}};
  r.image = {0x00, 0x7B, 0xFF};
  r.other_frame_ids = {0x0101, 0xFFFF};
  r.progress_sent = {0, 150, 255};
  r.upgrade_complete_sent = true;
  r.hangups = 4;
  r.bytes_received_at_hangup = 69999;
  r.wire_faults = {"line settings at open: not raw"};
  r.frames_received = 5;
  r.frames_sent = 6;
  r.bytes_received = 70000;
  r.bytes_sent = 8;
  return r;
}

TEST(SimulatorRecordText, EveryFieldSurvivesSaveAndLoad) {
  const SimulatorRecord record = EveryField();
  const std::string text = SaveRecord(record);
  auto loaded = LoadRecord(text);
  ASSERT_TRUE(loaded) << loaded.error();
  // Saving the loaded record must give back the identical text, which covers every field at once.
  // The field checks that follow point at the likely failures.
  EXPECT_EQ(SaveRecord(*loaded), text);
  EXPECT_EQ(loaded->text_lines, record.text_lines);
  EXPECT_EQ(loaded->start_frames[0].version_info, record.start_frames[0].version_info);
  EXPECT_EQ(loaded->data_frames[0].data, record.data_frames[0].data);
  EXPECT_TRUE(loaded->data_frames[1].data.empty());
  EXPECT_EQ(loaded->progress_sent, record.progress_sent);
  EXPECT_EQ(loaded->wire_faults, record.wire_faults);
  EXPECT_EQ(loaded->bytes_received, 70000u);
  EXPECT_EQ(loaded->bytes_received_at_hangup, 69999u);
  // An empty record too.
  EXPECT_EQ(SaveRecord(*LoadRecord(SaveRecord(SimulatorRecord{}))), SaveRecord(SimulatorRecord{}));
}

TEST(SimulatorRecordText, RefusesWhatItDidNotWrite) {
  // A valid first line. Each bad line below is appended to it, so only that line can cause the
  // refusal.
  const std::string header = "kvu-simulator-record 1\n";
  const char* const broken[] = {
      "hangups 1\n",                          // no header
      "kvu-simulator-record 2\nhangups 1\n",  // another version
      "",                                     // nothing
  };
  for (const char* text : broken) EXPECT_FALSE(LoadRecord(text)) << text;
  // Each must be refused: a negative or missing count, an extra value, bad image text, a boolean
  // other than 0 or 1, malformed frame lines, a progress value above 255, and an unknown key.
  const char* const bad_lines[] = {
      "hangups -1",         "hangups",
      "hangups 1 2",        "image 0G",
      "image ABC",          "binary_mode_entered 2",
      "start_frame 00 1 1", "data_frame 1 2 00",
      "progress_sent 256",  "jump 1",
  };
  for (const char* line : bad_lines) {
    EXPECT_FALSE(LoadRecord(header + line + "\n")) << line;
  }
}

TEST(SimulatorRecordText, AFileIsReplacedWhole) {
  // The file starts out existing and empty. SaveRecordFile must replace it whole, since the reload
  // is compared against the full saved text.
  const TempFile place(Bytes{});
  ASSERT_TRUE(SaveRecordFile(EveryField(), place.Path()));
  auto loaded = LoadRecordFile(place.Path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(SaveRecord(*loaded), SaveRecord(EveryField()));
  // A path that does not exist must fail to load rather than yield an empty record.
  EXPECT_FALSE(LoadRecordFile(place.Path() + ".missing"));
}

}  // namespace
}  // namespace kvu::test
