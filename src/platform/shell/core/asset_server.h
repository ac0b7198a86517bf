#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/app_context.h"

namespace kvu::shell {

struct AssetResponse {
  std::string key;           // the row served
  std::string content_type;  // "text/html;charset=utf-8", "text/javascript", "text/css", ...
  std::string body;          // decompressed
};

// The content type for a key, by its extension.
std::string_view ContentTypeFor(std::string_view key);

// The file for a request path ("/assets/x.js"; "/" and "" mean the start page). A path the
// table does not hold is answered with the start page. Fails only when a row cannot be
// decompressed, or the table has no start page.
tl::expected<AssetResponse, std::string> ServeAsset(const config::EmbeddedAssetTable& table,
                                                    std::string_view request_path,
                                                    std::string_view start_page = "index.html");

}  // namespace kvu::shell
