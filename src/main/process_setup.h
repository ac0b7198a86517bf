#pragma once

namespace kvu {

// Run first in every executable: a closed standard stream gets /dev/null, so that no file the
// process opens later takes its number and receives what is meant for the stream, and a write
// to a pipe whose reader has gone fails with an error instead of ending the process. On
// Windows standard output is put in binary mode, so that its lines end in a line feed alone.
void PrepareProcess();

// Ends the process with `code` once the standard streams are flushed, without waiting for
// upgrade threads or running the destructors of objects they may still use.
[[noreturn]] void EndProcess(int code);

}  // namespace kvu
