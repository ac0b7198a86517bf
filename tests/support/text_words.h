#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace kvu::test {

// The words of one line of a recorded text, split at blanks; runs of blanks give no empty word.
inline std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace kvu::test
