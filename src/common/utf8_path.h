#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvu {

// Paths are UTF-8 text on every platform.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kvu
