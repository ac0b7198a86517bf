#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kvu {

// Writes the one-line debug text of a record:
//   Name { field: value, other: value }
// Integers in decimal, bools as true/false, texts in the quoted form, nested records and
// lists as already-formed debug texts. A record without fields reads "Name".
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name);

  // Each adder has an rvalue twin so that a record can be written in one expression:
  //   DebugRecord("Name").Field("a", 1).Text("b", "x").Done()
  template <typename Int>
  requires(std::is_integral_v<Int> &&
           !std::is_same_v<Int, bool>) DebugRecord& Field(std::string_view name, Int value) & {
    return Raw(
        name,
        std::to_string(
            static_cast<std::conditional_t<std::is_signed_v<Int>, long long, unsigned long long>>(
                value)));
  }
  DebugRecord& Field(std::string_view name, bool value) &;
  template <typename T>
  DebugRecord&& Field(std::string_view name, T value) && {
    return std::move(Field(name, value));
  }
  // A text, written in the quoted form.
  DebugRecord& Text(std::string_view name, std::string_view value) &;
  DebugRecord&& Text(std::string_view name, std::string_view value) && {
    return std::move(Text(name, value));
  }
  // A value that is already a debug text (a nested record, a list, a kind name).
  DebugRecord& Raw(std::string_view name, std::string_view debug_text) &;
  DebugRecord&& Raw(std::string_view name, std::string_view debug_text) && {
    return std::move(Raw(name, debug_text));
  }

  std::string Done() &&;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// "[a, b, c]" from already-formed item texts.
std::string DebugList(std::span<const std::string> items);
// "[1, 2, 3]" for a byte array shown as numbers.
std::string DebugBytes(std::span<const std::uint8_t> bytes);

}  // namespace kvu
