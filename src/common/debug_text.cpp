/*
 * Builds the one-line debug texts. DebugRecord appends each field to a growing string, opens the
 * brace at the first field and closes it in Done. DebugList and DebugBytes join their items
 * between brackets.
 */
#include "common/debug_text.h"

#include <utility>

#include "common/quoted.h"

namespace kvu {

DebugRecord::DebugRecord(std::string_view name) : out_(name) {}

DebugRecord& DebugRecord::Field(std::string_view name, bool value) & {
  return Raw(name, value ? "true" : "false");
}

DebugRecord& DebugRecord::Text(std::string_view name, std::string_view value) & {
  return Raw(name, Quoted(value));
}

DebugRecord& DebugRecord::Raw(std::string_view name, std::string_view debug_text) & {
  // Field and Text both end here. The first field opens the brace and each later field is preceded
  // by a comma, so DebugRecord("Os").Field("code", 5) holds "Os { code: 5" until Done.
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_text;
  return *this;
}

std::string DebugRecord::Done() && {
  // Without fields no brace was opened, so the record stays the bare name. Done works only on an
  // rvalue and moves the text out.
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

std::string DebugList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  out += ']';
  return out;
}

std::string DebugBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // The byte is promoted to int before conversion, so {0, 255} gives "[0, 255]".
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kvu
