#pragma once

// Whether the grant lets the application page in a window call one service operation.

#include <string_view>
#include <tl/expected.hpp>

#include "config/app_context.h"

namespace kvu::shell {

// Allowed when an allowed operation of that name has an entry for calls from the application
// page whose window patterns match `window_label`, and no denied operation of that name has
// one. Otherwise the refusal, naming the operation and the window.
tl::expected<void, std::string> CheckGrant(const config::PermissionGrant& grant,
                                           std::string_view service, std::string_view operation,
                                           std::string_view window_label);

}  // namespace kvu::shell
