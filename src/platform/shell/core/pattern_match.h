#pragma once

#include <string_view>

namespace kvu::shell {

// Whether `text` matches `pattern`, in which `*` stands for any run of characters (none
// included) and every other character for itself. Window labels, addresses and the names in
// a path are matched with it.
bool MatchesPattern(std::string_view pattern, std::string_view text);

}  // namespace kvu::shell
