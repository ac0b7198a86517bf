#pragma once

#include "config/app_context.h"

namespace kvu::config {

// The shell's permission manifests and the grant of the page in `window_label`, resolved.
PermissionData MakePermissionData(const std::string& window_label);

}  // namespace kvu::config
