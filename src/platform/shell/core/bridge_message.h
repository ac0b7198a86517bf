#pragma once

// The text form of the page bridge's messages: reading a call, writing answers and events.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "main/json.h"

namespace kvu::shell {

// Deeper nesting is refused: copying or writing such a value recurses once per level.
inline constexpr int kMaxMessageDepth = 64;

// A longer message is refused before it is parsed. The page's longest, a start_upgrade call
// with eight ports or a log record with an error text in it, takes a few kilobytes.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

struct BridgeCall {
  Json id;  // an integer, answered back as it came
  std::string command;
  Json args;  // an object; {} when the message has none
};

struct BadMessage {
  Json id;  // null when the message has no integer id
  std::string error;
};

// {"id": <integer>, "command": "<text>", "args"?: {...}}; other members are ignored. A message
// that is refused keeps its id when its text, read from the start, has a top-level integer
// "id" member before the point where it fails (too long, too deep, not JSON).
tl::expected<BridgeCall, BadMessage> ParseBridgeCall(std::string_view text);

// The last top-level integer "id" member of the object that `text` begins, read up to the
// first fault or the depth limit; null when there is none.
Json FindMessageId(std::string_view text);

// {"id":..,"ok":true,"value":..} and {"id":..,"ok":false,"error":".."}.
std::string ResolvedAnswer(const Json& id, const Json& value);
std::string RejectedAnswer(const Json& id, std::string_view error);
// The same as ResolvedAnswer for a value already written as JSON text.
std::string ResolvedAnswerText(const Json& id, std::string value_json);
// {"event":..,"listener":..,"payload":..}.
std::string EventMessage(std::string_view event, std::uint64_t listener, const Json& payload);

// JSON text, or the parser's description of what is wrong with it.
tl::expected<Json, std::string> ParseJsonText(std::string_view text);

}  // namespace kvu::shell
