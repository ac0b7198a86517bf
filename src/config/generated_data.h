#pragma once

// Data that build tools generate into the configuration module: the embedded page
// (tools/embed_assets.cpp) and the decoded window icon (tools/decode_icon.cpp).

#include <cstdint>

#include "config/app_context.h"

namespace kvu::config::generated {

inline constexpr unsigned kDefaultWindowIconSide = 32;
inline constexpr unsigned kDefaultWindowIconBytes =
    kDefaultWindowIconSide * kDefaultWindowIconSide * 4;

// RGBA, 8 bits each, not premultiplied, rows top to bottom.
extern const std::uint8_t kDefaultWindowIconRgba[kDefaultWindowIconBytes];

// Rows sorted by key.
extern const EmbeddedAssetTable kEmbeddedAssetTable;

}  // namespace kvu::config::generated
