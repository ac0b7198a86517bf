#pragma once

// Windows system failures in the forms of this layer: the system's code and its own message
// for it, never the C runtime's errno and text.

#ifdef _WIN32

#include <string>

#include "common/io_error.h"

namespace kvu {

// The system's message for a Win32 error code in UTF-8, surrounding white space removed.
std::string Win32Message(unsigned long code);
IoErrorKind Win32Kind(unsigned long code);
// A system failure: the code, its kind and the system's message.
IoError Win32IoError(unsigned long code);

}  // namespace kvu

#endif
