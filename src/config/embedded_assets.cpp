#include <algorithm>

#include "config/app_context.h"

namespace kvu::config {

// Rows are sorted by key when the page is embedded.
const EmbeddedAsset* EmbeddedAssetTable::Find(std::string_view key) const {
  auto it =
      std::lower_bound(assets.begin(), assets.end(), key,
                       [](const EmbeddedAsset& row, std::string_view k) { return row.key < k; });
  return it != assets.end() && it->key == key ? &*it : nullptr;
}

}  // namespace kvu::config
