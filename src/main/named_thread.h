#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kvu {

// The name as the system can hold it. Linux keeps 15 bytes and macOS 63, so there the name is
// cut (between UTF-8 characters); Windows keeps it whole. A NUL ends the name everywhere.
std::string SystemThreadName(std::string_view name);

// Starts a thread named `name`, with the system's default stack, that runs `body` and is
// never waited for. Fails with the system's description when no thread starts. A body that
// throws is reported on standard error and ends only its own thread.
tl::expected<void, std::string> SpawnDetachedThread(std::string name, std::function<void()> body);

// Runs `body` on a new thread named `name` with a stack of `stack_size` bytes and waits for
// it to end. Fails with the system's description when the thread cannot start; what the body
// makes or fails is the body's own to hand back.
tl::expected<void, std::string> RunOnThreadAndJoin(std::string name, std::size_t stack_size,
                                                   std::function<void()> body);

}  // namespace kvu
