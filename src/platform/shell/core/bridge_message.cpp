#include "platform/shell/core/bridge_message.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

namespace kvu::shell {
namespace {

// Of a message too long to parse, only its beginning is searched for the id; the page's own
// messages begin with it.
constexpr std::size_t kIdSearchBytes = 64 * 1024;

// Reads events until the first fault and keeps the top-level "id". An id counts only once the
// event after it has come, so that a number cut short by the end of a prefix is not taken.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  Json Found() const { return found_; }

  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(nullptr); }
  bool number_integer(number_integer_t value) override { return Value(value); }
  bool number_unsigned(number_unsigned_t value) override { return Value(value); }
  bool number_float(number_float_t, const string_t&) override { return Value(nullptr); }
  bool string(string_t&) override { return Value(nullptr); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      Confirm();
      id_next_ = name == "id";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value(Json value) {
    if (depth_ == 1 && id_next_) pending_ = std::move(value);
    id_next_ = false;
    return depth_ > 0;  // a bare value at the top is no message
  }
  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && id_next_) pending_ = nullptr;
    id_next_ = false;
    return ++depth_ <= kMaxMessageDepth;
  }
  bool Close() {
    if (depth_ == 1) Confirm();
    --depth_;
    return true;
  }
  void Confirm() {
    if (pending_) found_ = std::move(*pending_);
    pending_.reset();
  }

  int depth_ = 0;
  bool id_next_ = false;
  std::optional<Json> pending_;
  Json found_ = nullptr;
};

}  // namespace

Json FindMessageId(std::string_view text) {
  IdFinder finder;
  try {
    Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    // What was found before the fault stands.
  }
  return finder.Found();
}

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
  if (text.size() > kMaxMessageBytes) {
    return tl::make_unexpected(BadMessage{
        FindMessageId(text.substr(0, kIdSearchBytes)),
        fmt::format("message is longer than the {} bytes a message may have", kMaxMessageBytes)});
  }
  auto parsed = ParseJsonText(text);
  if (!parsed) {
    return tl::make_unexpected(
        BadMessage{FindMessageId(text), "message is not JSON: " + parsed.error()});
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

std::string ResolvedAnswerText(const Json& id, std::string value_json) {
  // Built around the value in its own buffer: a file's content can be most of the answer.
  value_json.insert(0, R"({"id":)" + JsonText(id) + R"(,"ok":true,"value":)");
  value_json += '}';
  return value_json;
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
