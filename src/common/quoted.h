#pragma once

#include <string>
#include <string_view>

namespace kvu {

// The quoted form of a text, used wherever a log record, an error text or a debug text
// embeds another text: between double quotes, with \t \r \n \0 \" \\ escapes, and
// \u{hex} for every other control, non-printable (Cc Cf Cs Co Cn Zl Zp, Zs but the plain
// space) or Grapheme_Extend character. Bytes that are not valid UTF-8 are written as \x{hh}.
std::string Quoted(std::string_view text);

}  // namespace kvu
