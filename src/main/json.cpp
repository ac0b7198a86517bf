/*
 * Renders JSON compactly, keeping UTF-8 as is and replacing invalid bytes.
 */
#include "main/json.h"

namespace kvu {

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kvu
