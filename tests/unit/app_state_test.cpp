/*
 * Checks AppState's progress and stop-flag helpers against ports with and without entries. An
 * unknown port reads as 0, logs one line and gets no entry, while known ports are read, reset and
 * stopped without any log line. Port names are matched exactly, byte for byte.
 */
#include "main/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service_fakes.h"

namespace kvu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AppStateTest, PortNeverUpgradedReadsZeroWithOneRecordAndCreatesNoEntry) {
  test::LogCapture log;
  AppState state;
  EXPECT_EQ(get_progress(state, "COM9"), 0);
  // There is exactly one line here: clear_progress and stop_upgrade below report their miss only
  // through their results.
  EXPECT_THAT(log.Lines(),
              ElementsAre(testing::EndsWith(
                  "[INFO][Kelvantor_Firmware_Updater] No progress for port COM9, upgrade "
                  "hasn't started")));
  // A read of an unknown port must not create an entry, which the empty snapshots below confirm.
  EXPECT_FALSE(clear_progress(state, "COM9"));
  auto stopped = stop_upgrade(state.stop_flags, "COM9");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Unable to set stop bit for port COM9");
  EXPECT_TRUE(state.progress.Snapshot().empty());
  EXPECT_TRUE(state.stop_flags.Snapshot().empty());
}

TEST(AppStateTest, ExistingEntriesAreReadClearedAndStoppedWithoutRecords) {
  test::LogCapture log;
  AppState state;
  state.progress.Set("COM7", 100);
  state.stop_flags.Set("COM7", false);

  EXPECT_EQ(get_progress(state, "COM7"), 100);
  // Clearing sets the value to 0 and keeps the entry, so the next read gives 0 without the
  // missing-port log line.
  EXPECT_TRUE(clear_progress(state, "COM7"));
  EXPECT_EQ(get_progress(state, "COM7"), 0);
  EXPECT_TRUE(clear_progress(state, "COM7"));  // an entry at 0 is still an entry
  EXPECT_TRUE(stop_upgrade(state.stop_flags, "COM7"));
  EXPECT_EQ(state.stop_flags.Get("COM7"), true);
  EXPECT_TRUE(stop_upgrade(state.stop_flags, "COM7"));  // again: still true, still fine
  EXPECT_EQ(state.stop_flags.Get("COM7"), true);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(AppStateTest, ProgressAboveOneHundredIsKeptAsReported) {
  AppState state;
  state.progress.Set("COM7", 255);
  EXPECT_EQ(get_progress(state, "COM7"), 255);
}

TEST(AppStateTest, PortNamesCompareByteForByte) {
  test::LogCapture log;
  AppState state;
  state.progress.Set("COM7", 57);
  state.stop_flags.Set("COM7", false);

  // A different case and a trailing blank both miss; only get_progress logs its miss.
  EXPECT_EQ(get_progress(state, "com7"), 0);
  EXPECT_FALSE(clear_progress(state, "com7"));
  EXPECT_FALSE(stop_upgrade(state.stop_flags, "com7"));
  EXPECT_FALSE(stop_upgrade(state.stop_flags, "COM7 "));
  EXPECT_EQ(get_progress(state, "COM7"), 57);
  EXPECT_EQ(state.stop_flags.Get("COM7"), false);
  EXPECT_EQ(log.Count("No progress for port com7, upgrade hasn't started"), 1u);
}

}  // namespace
}  // namespace kvu
