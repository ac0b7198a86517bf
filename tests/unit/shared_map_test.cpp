/*
 * Checks the shared map wrappers: Set inserts or overwrites, SetIfPresent changes only a key that
 * already exists and reports whether it did, and Get gives nullopt for an absent key. Copies of
 * one object share a single map, which a Set through a const copy still changes, while separately
 * constructed objects do not.
 */
#include "common/shared_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kvu {
namespace {

TEST(SharedMapTest, GetSetAndSetIfPresent) {
  ProgressMap progress;
  EXPECT_EQ(progress.Get("COM7"), std::nullopt);
  EXPECT_FALSE(progress.SetIfPresent("COM7", 5));
  EXPECT_EQ(progress.Get("COM7"), std::nullopt);

  progress.Set("COM7", 0);
  progress.Set("COM7", 42);
  EXPECT_EQ(progress.Get("COM7"), 42);
  EXPECT_TRUE(progress.SetIfPresent("COM7", 100));
  EXPECT_EQ(progress.Get("COM7"), 100);
  EXPECT_EQ(progress.Get("COM8"), std::nullopt);
  EXPECT_EQ(progress.Snapshot(), (std::map<std::string, std::uint8_t>{{"COM7", 100}}));
}

TEST(SharedMapTest, CopiesShareOneMap) {
  StopFlags flags;
  const StopFlags copy = flags;
  copy.Set("COM3", false);
  EXPECT_TRUE(flags.SetIfPresent("COM3", true));
  EXPECT_EQ(copy.Get("COM3"), true);
  StopFlags other;
  EXPECT_EQ(other.Get("COM3"), std::nullopt);
}

}  // namespace
}  // namespace kvu
