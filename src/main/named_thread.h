#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kvu {

// The longest thread name the system keeps, in bytes (Linux: 15 plus the NUL).
inline constexpr std::size_t kSystemThreadNameLimit = 15;

// The name as the system can hold it: cut at the limit (and at a NUL), never inside a UTF-8
// character.
std::string SystemThreadName(std::string_view name);

// Starts a thread named `name`, with the system's default stack, that runs `body` and is
// never waited for. Fails with the system's description when no thread starts.
tl::expected<void, std::string> SpawnDetachedThread(std::string name, std::function<void()> body);

}  // namespace kvu
