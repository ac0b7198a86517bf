#pragma once

// The text form of the page bridge's messages: reading a call, writing answers and events.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "main/json.h"

namespace kvu::shell {

// Deeper nesting is refused: copying or writing such a value recurses once per level.
inline constexpr int kMaxMessageDepth = 64;

struct BridgeCall {
  Json id;  // an integer, answered back as it came
  std::string command;
  Json args;  // an object; {} when the message has none
};

struct BadMessage {
  Json id;  // null when the message has no integer id
  std::string error;
};

// {"id": <integer>, "command": "<text>", "args"?: {...}}; other members are ignored.
tl::expected<BridgeCall, BadMessage> ParseBridgeCall(std::string_view text);

// {"id":..,"ok":true,"value":..} and {"id":..,"ok":false,"error":".."}.
std::string ResolvedAnswer(const Json& id, const Json& value);
std::string RejectedAnswer(const Json& id, std::string_view error);
// {"event":..,"listener":..,"payload":..}.
std::string EventMessage(std::string_view event, std::uint64_t listener, const Json& payload);

// JSON text, or the parser's description of what is wrong with it.
tl::expected<Json, std::string> ParseJsonText(std::string_view text);

}  // namespace kvu::shell
