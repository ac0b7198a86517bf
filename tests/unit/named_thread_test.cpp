/*
 * Checks how a requested thread name becomes the name the system shows, that upgrade threads are
 * named after their port, and that a detached thread runs its body under its name. On Windows the
 * whole name is kept up to an embedded NUL. Elsewhere it is cut to at most 15 bytes without
 * splitting a character, so the last test expects a different name on each platform.
 */
#include "main/named_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "main/upgrade_workers.h"
#include "thread_facts.h"

namespace kvu {
namespace {

#ifdef _WIN32
TEST(NamedThreadTest, SystemNameIsTheWholeNameUpToANul) {
  EXPECT_EQ(SystemThreadName("COM7 upgrade thread"), "COM7 upgrade thread");
  EXPECT_EQ(SystemThreadName("COM\xC3\xA9 upgrade thread"), "COM\xC3\xA9 upgrade thread");
  // The explicit length of 20 keeps the embedded NUL and the text after it, so only the two bytes
  // before the NUL survive.
  EXPECT_EQ(SystemThreadName(std::string("CO\0M7 upgrade thread", 20)), "CO");
}
#else
TEST(NamedThreadTest, SystemNameIsCutAtTheLimitBetweenCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The exact-limit case shows that the cut falls at 15 bytes. COM and six repeats of the two-byte
  // sequence fill those 15 bytes exactly, so only the trailing blank and x are dropped. In the
  // euro case 13 bytes precede a 3-byte sequence, so a plain cut at 15 would keep two of its
  // bytes; the whole sequence goes instead.
  const Case cases[] = {
      {"COM7", "COM7"},
      {"COM7 upgrade th", "COM7 upgrade th"},  // exactly the limit
      {"COM7 upgrade thread", "COM7 upgrade th"},
      {"/dev/ttyACM0 upgrade thread", "/dev/ttyACM0 up"},
      {"COM\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x",
       "COM\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"COM1234567890\xE2\x82\xAC", "COM1234567890"},  // the euro sign would straddle the cut
      {std::string("CO\0M7 upgrade thread", 20), "CO"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemThreadName(c.name), c.expected) << c.name;
}
#endif

TEST(NamedThreadTest, AnUpgradeThreadIsNamedAfterItsPort) {
  EXPECT_EQ(UpgradeThreadName("COM7"), "COM7 upgrade thread");
  EXPECT_EQ(UpgradeThreadName("/dev/ttyACM0"), "/dev/ttyACM0 upgrade thread");
}

TEST(NamedThreadTest, DetachedThreadRunsItsBodyUnderItsName) {
  // Shared, as the detached thread may still be inside set_value when get returns.
  auto seen = std::make_shared<std::promise<std::string>>();
  auto future = seen->get_future();
  auto started = SpawnDetachedThread("COM7 upgrade thread",
                                     [seen] { seen->set_value(test::CurrentThreadName()); });
  ASSERT_TRUE(started) << started.error();
#ifdef _WIN32
  EXPECT_EQ(future.get(), "COM7 upgrade thread");
#else
  // The body reads the name from inside the thread, so it sees the 15-byte cut of the requested
  // name.
  EXPECT_EQ(future.get(), "COM7 upgrade th");
#endif
}

}  // namespace
}  // namespace kvu
