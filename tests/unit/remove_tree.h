#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace kvu::test {

// Removes a test's temporary folder as far as it can, ignoring failures. A log file that an
// installed logger still holds (loggers live until the process ends) is on Windows only marked
// for deletion, and its folder stays until then; std::filesystem::remove_all fails on that
// folder there, and under Wine never returns.
inline void RemoveTree(const std::filesystem::path& root) noexcept {
  namespace fs = std::filesystem;
  try {
    std::error_code ignored;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(root, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      children.push_back(it->path());
    }
    for (const fs::path& child : children) {
      if (fs::is_directory(fs::symlink_status(child, ignored))) {
        RemoveTree(child);
      } else {
        fs::remove(child, ignored);
      }
    }
    fs::remove(root, ignored);
  } catch (...) {
  }
}

}  // namespace kvu::test
