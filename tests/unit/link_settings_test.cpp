// The values only a real beltpack would notice: each is written out here, not taken from the
// code under test.

#include <gtest/gtest.h>

#include <chrono>

#include "dravonel_serial/link.h"
#include "dravonel_serial/text_mode.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;

// Each open must use 115200 baud, 8 data bits, no parity and one stop bit. Flow control must be
// RTS/CTS hardware flow control, with DTR raised on open.
TEST(LinkSettingsTest, EveryOpenIs115200BaudEightNoneOneWithRtsCtsAndDtr) {
  const serial::PortSettings settings = BeltpackPortSettings();
  EXPECT_EQ(settings.baud_rate, 115200u);
  EXPECT_EQ(settings.data_bits, serial::DataBits::Eight);
  EXPECT_EQ(settings.parity, serial::Parity::None);
  EXPECT_EQ(settings.stop_bits, serial::StopBits::One);
  EXPECT_EQ(settings.flow_control, serial::FlowControl::Hardware);
  EXPECT_TRUE(settings.dtr_on_open);
}

// SystemLink must copy each timeout constant. The address comparisons show it refers to the
// process-wide port list and standard output rather than to copies of them.
TEST(LinkSettingsTest, TheProductsTimeouts) {
  EXPECT_EQ(ProbeTimeout, 500ms);
  EXPECT_EQ(kClearBufferTimeout, 1500ms);
  EXPECT_EQ(kUpgradeTimeout, 60s);
  EXPECT_EQ(kBinaryModeDrainTimeout, 500ms);
  const Link link = SystemLink();
  EXPECT_EQ(link.timeouts.probe, 500ms);
  EXPECT_EQ(link.timeouts.clear_buffer, 1500ms);
  EXPECT_EQ(link.timeouts.upgrade, 60s);
  EXPECT_EQ(link.timeouts.binarymode_drain, 500ms);
  EXPECT_EQ(&link.ports, &serial::SystemPorts());
  EXPECT_EQ(&link.console, &StandardOutput());
}

// The lengths are written out to pin each text byte for byte, including its carriage returns: 13
// plus 2, 16 plus 1, and 10 plus 1.
TEST(LinkSettingsTest, TheThreeTextsAndTheReadSize) {
  EXPECT_EQ(kWakeText, std::string_view("NOT_A_COMMAND\r\r", 15));
  EXPECT_EQ(kBoardConfigListText, std::string_view("boardconfig list\r", 17));
  EXPECT_EQ(kBinaryModeText, std::string_view("binarymode\r", 11));
  EXPECT_EQ(ReadBufferSize, 128u);
}

}  // namespace
}  // namespace kvu
