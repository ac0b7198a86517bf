#pragma once

#include <cstddef>
#include <string>

namespace kvu::bench {

// Writes an upgrade file of `size` bytes (at least 36): a header whose image_length covers
// the rest, and pseudo-random image bytes.
void WriteUpgradeFile(const std::string& path, std::size_t size);

}  // namespace kvu::bench
