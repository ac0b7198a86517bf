/*
 * Reads typed values out of a call's JSON argument object. Each reader looks its key up through
 * Find or Optional and turns a missing key or a wrong type into one error text built by Invalid.
 * Required readers use Find, so a null counts as present and fails the type check. Optional
 * readers use Optional, so a null means absent.
 */
#include "main/call_arguments.h"

#include <fmt/format.h>

#include <limits>

namespace kvu {
namespace {

std::string Expected(std::string_view what, const Json& found) {
  return fmt::format("expected {}, found {}", what, found.type_name());
}

}  // namespace

std::string CallArguments::Invalid(std::string_view key, std::string_view why) const {
  return fmt::format("invalid argument `{}` of `{}`: {}", key, call_, why);
}

const Json* CallArguments::Find(std::string_view key) const {
  // Arguments that are not an object, such as an array or null, have no keys, so every key reads
  // as missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const Json* CallArguments::Optional(std::string_view key) const {
  const Json* value = Find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

tl::expected<std::string, std::string> CallArguments::Text(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return tl::make_unexpected(Invalid(key, "missing"));
  if (!value->is_string()) return tl::make_unexpected(Invalid(key, Expected("a string", *value)));
  return value->get<std::string>();
}

tl::expected<std::vector<std::string>, std::string> CallArguments::TextList(
    std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return tl::make_unexpected(Invalid(key, "missing"));
  if (!value->is_array()) {
    return tl::make_unexpected(Invalid(key, Expected("a list of strings", *value)));
  }
  std::vector<std::string> texts;
  texts.reserve(value->size());
  // Items are checked in order and the first non-string ends the read: ["COM7", 3] fails with
  // "found number at index 1". An empty list is accepted.
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      return tl::make_unexpected(Invalid(
          key,
          fmt::format("expected a list of strings, found {} at index {}", item.type_name(), i)));
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

tl::expected<std::optional<std::string>, std::string> CallArguments::OptionalText(
    std::string_view key) const {
  const Json* value = Optional(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return tl::make_unexpected(Invalid(key, Expected("a string", *value)));
  return value->get<std::string>();
}

tl::expected<bool, std::string> CallArguments::OptionalFlag(std::string_view key) const {
  const Json* value = Optional(key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) return tl::make_unexpected(Invalid(key, Expected("a boolean", *value)));
  return value->get<bool>();
}

tl::expected<std::int64_t, std::string> CallArguments::Integer(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return tl::make_unexpected(Invalid(key, "missing"));
  // A value held as unsigned above the int64 maximum, such as 2^63, is reported out of range
  // before the type check runs, not as a wrong type.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::make_unexpected(Invalid(key, "out of range"));
  }
  // Floating-point numbers fail here even when whole, such as 3.0.
  if (!value->is_number_integer()) {
    return tl::make_unexpected(Invalid(key, Expected("an integer", *value)));
  }
  return value->get<std::int64_t>();
}

tl::expected<std::optional<std::uint32_t>, std::string> CallArguments::OptionalUnsigned32(
    std::string_view key) const {
  const Json* value = Optional(key);
  if (value == nullptr) return std::optional<std::uint32_t>();
  if (!value->is_number_integer()) {
    return tl::make_unexpected(Invalid(key, Expected("an unsigned integer", *value)));
  }
  // The range check depends on how the number is held: an unsigned value must be at most
  // 4294967295, and a signed one must not be negative. So -1 and 4294967296 both fail, and 7
  // passes.
  if (value->is_number_unsigned()
          ? value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
          : value->get<std::int64_t>() < 0) {
    return tl::make_unexpected(Invalid(key, "out of range"));
  }
  // Any value reaching here lies between 0 and 2^32 - 1, so reading it as uint64 and narrowing
  // loses nothing.
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

}  // namespace kvu
