#include "platform/shell/core/bridge_message.h"

#include <fmt/format.h>

namespace kvu::shell {

tl::expected<Json, std::string> ParseJsonText(std::string_view text) {
  bool too_deep = false;
  // Values below the limit are discarded as they are read, so the parser never builds them.
  Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxMessageDepth) too_deep = true;
    return depth <= kMaxMessageDepth;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), limit_depth);
    if (too_deep) {
      return tl::make_unexpected(fmt::format("nested deeper than {} levels", kMaxMessageDepth));
    }
    return value;
  } catch (const Json::exception& failure) {
    return tl::make_unexpected(std::string(failure.what()));
  }
}

tl::expected<BridgeCall, BadMessage> ParseBridgeCall(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed) {
    return tl::make_unexpected(BadMessage{nullptr, "message is not JSON: " + parsed.error()});
  }
  Json& message = *parsed;
  if (!message.is_object()) {
    return tl::make_unexpected(
        BadMessage{nullptr, fmt::format("message is {}, not an object", message.type_name())});
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) {
    return tl::make_unexpected(BadMessage{nullptr, "message has no integer id"});
  }
  BridgeCall call{std::move(*id), {}, Json::object()};
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return tl::make_unexpected(BadMessage{std::move(call.id), "message has no command name"});
  }
  call.command = command->get<std::string>();
  auto args = message.find("args");
  if (args != message.end()) {
    if (!args->is_object()) {
      return tl::make_unexpected(BadMessage{
          std::move(call.id),
          fmt::format("arguments of {} are {}, not an object", call.command, args->type_name())});
    }
    call.args = std::move(*args);
  }
  return call;
}

// Written piece by piece so that no value is copied into a message object first.
std::string ResolvedAnswer(const Json& id, const Json& value) {
  return fmt::format(R"({{"id":{},"ok":true,"value":{}}})", JsonText(id), JsonText(value));
}

std::string RejectedAnswer(const Json& id, std::string_view error) {
  return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", JsonText(id),
                     JsonText(Json(std::string(error))));
}

std::string EventMessage(std::string_view event, std::uint64_t listener, const Json& payload) {
  return fmt::format(R"({{"event":{},"listener":{},"payload":{}}})",
                     JsonText(Json(std::string(event))), listener, JsonText(payload));
}

}  // namespace kvu::shell
