#pragma once

#include <string>
#include <system_error>

namespace kvu::shell {

// A failed system call as the page is told of it: "M (os error C)".
std::string SystemFailureText(const std::error_code& error);

}  // namespace kvu::shell
