#pragma once

// The opener's scope: which addresses the page may hand to the system's programs.

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/app_context.h"

namespace kvu::shell {

// Allowed when an allow entry matches the address and no deny entry does. Entries are
// patterns with `*`, their schemes compared without regard to case ("https://*",
// "mailto:*"). No scope means nothing is allowed. Refused before any entry is looked at: an
// address with white space or a control character anywhere (browsers drop some of them, so
// the address opened would not be the one checked), and one that does not begin with a
// scheme and ":" (a bare path).
tl::expected<void, std::string> CheckAddressScope(const config::ServiceScope* scope,
                                                  std::string_view address);

}  // namespace kvu::shell
