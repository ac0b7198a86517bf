#pragma once

// The argument object of one call from the page, an application command or a service
// operation, read by key. A failure names the call and the key, in one form for all:
// "invalid argument `port` of `get_progress`: expected a string, found number".
// An optional key given as null counts as absent; arguments that are not an object have no
// keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "main/json.h"

namespace kvu {

class CallArguments {
 public:
  // `args` must outlive this.
  CallArguments(std::string_view call, const Json& args) : call_(call), args_(args) {}

  tl::expected<std::string, std::string> Text(std::string_view key) const;
  tl::expected<std::vector<std::string>, std::string> TextList(std::string_view key) const;
  tl::expected<std::optional<std::string>, std::string> OptionalText(std::string_view key) const;
  tl::expected<bool, std::string> OptionalFlag(std::string_view key) const;  // absent: false
  tl::expected<std::int64_t, std::string> Integer(std::string_view key) const;
  tl::expected<std::optional<std::uint32_t>, std::string> OptionalUnsigned32(
      std::string_view key) const;
  // The value of an optional key, or null when it is absent or null.
  const Json* Optional(std::string_view key) const;

  std::string Invalid(std::string_view key, std::string_view why) const;
  // The command's name, or "<service>:<operation>".
  std::string_view Call() const { return call_; }

 private:
  const Json* Find(std::string_view key) const;  // null only when absent

  std::string_view call_;
  const Json& args_;
};

}  // namespace kvu
