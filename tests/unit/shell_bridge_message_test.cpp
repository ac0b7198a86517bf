#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/core/bridge_message.h"

namespace kvu::shell {
namespace {

using ::testing::HasSubstr;

std::string Deep(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A log call padded with a message text to exactly `size` bytes.
std::string LogCallOfSize(std::size_t size) {
  const std::string head = R"({"id":31,"command":"log:log","args":{"level":3,"message":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(BridgeMessageTest, RefusedMessagesKeepTheIdAtTheirStart) {
  struct Case {
    std::string text;
    Json id;            // what the refusal carries
    std::string error;  // a part of its text
  };
  const std::vector<Case> cases = {
      // Too deep: the id before the deep part counts, one after it is never reached.
      {R"({"id":20,"command":"echo","args":{"a":)" + Deep(5000) + "}}", 20, "deeper than 64"},
      {R"({"id":-13,"args":)" + Deep(kMaxMessageDepth + 1) + "}", -13, "deeper than 64"},
      {R"({"id":18446744073709551615,"x":)" + Deep(100) + "}", 18446744073709551615ull,
       "deeper than 64"},
      {R"({"args":)" + Deep(100) + R"(,"id":5})", nullptr, "deeper than 64"},
      // Not JSON after the id.
      {R"({"id":1,"command":"echo")", 1, "not JSON"},
      {"{\"id\":19,\"command\":\"ec\xffho\"}", 19, "not JSON"},
      {R"({"id":2,"id":3,"command":})", 3, "not JSON"},
      // No top-level integer id before the fault.
      {R"({"id":123)", nullptr, "not JSON"},
      {R"({"id":7.5,"command":})", nullptr, "not JSON"},
      {R"({"id":"7","command":})", nullptr, "not JSON"},
      {R"({"id":{"id":4},"command":})", nullptr, "not JSON"},
      {R"({"args":{"id":4},"command":})", nullptr, "not JSON"},
      {R"({"id":4,"id":null,"command":})", nullptr, "not JSON"},
      {R"([{"id":4}, )", nullptr, "not JSON"},
      {"", nullptr, "not JSON"},
      // Too long: refused on its length, the id read from its start.
      {LogCallOfSize(kMaxMessageBytes + 1), 31, "longer than the 1048576 bytes"},
      {R"({"id":32,"command":"log:log","args":{"m":")" + std::string(20'000'000, 'y') + "\"}}", 32,
       "longer than the 1048576 bytes"},
      {std::string(kMaxMessageBytes + 1, ' '), nullptr, "longer than"},
  };
  for (const Case& c : cases) {
    auto call = ParseBridgeCall(c.text);
    ASSERT_FALSE(call) << c.text.substr(0, 80);
    EXPECT_EQ(call.error().id, c.id) << c.text.substr(0, 80);
    EXPECT_THAT(call.error().error, HasSubstr(c.error)) << c.text.substr(0, 80);
  }
}

TEST(BridgeMessageTest, AMessageOfTheLongestLengthIsRead) {
  auto call = ParseBridgeCall(LogCallOfSize(kMaxMessageBytes));
  ASSERT_TRUE(call) << call.error().error;
  EXPECT_EQ(call->id, 31);
  EXPECT_EQ(call->command, "log:log");
}

TEST(BridgeMessageTest, AnswersWithValueTextMatchTheWrittenOnes) {
  for (const Json& value : {Json(nullptr), Json::array({0, 1, 255}), Json("t\"e\\xt"),
                            Json::object({{"isFile", true}, {"size", 5}})}) {
    EXPECT_EQ(ResolvedAnswerText(-3, JsonText(value)), ResolvedAnswer(-3, value));
  }
}

}  // namespace
}  // namespace kvu::shell
