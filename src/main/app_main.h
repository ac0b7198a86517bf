#pragma once

namespace kvu {

// The application: the shell on Qt, the system's serial ports, the standard log. Never
// returns; the process ends with the exit code of the start-up.
[[noreturn]] void app_main();

}  // namespace kvu
