#pragma once

// A simulator's record as text, so that a test in another process (a Windows test under Wine,
// with the simulator on the Linux side) can read what the beltpack received.
//
// After the header line "kvu-simulator-record 1", one field a line, in the order of
// SimulatorRecord; lists give one line per entry, bytes and texts are upper-case hex ("-" for
// none):
//
//   text_line <hex>            start_frame <hex version_info> <image_size> <crc_ok 0|1>
//   wake_count <n>             data_frame <sequence> <crc_ok 0|1> <hex data>
//   image <hex>                progress_sent <percent> ...      wire_fault <hex text>
//   ...                        (the counters and flags: <name> <decimal>)

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/beltpack_simulator.h"

namespace kvu::test {

std::string SaveRecord(const SimulatorRecord& record);
tl::expected<SimulatorRecord, std::string> LoadRecord(std::string_view text);

// Writes the record to `path` through a file beside it and a rename, so that a reader never
// sees half of it. Gives the failed step's text.
tl::expected<void, std::string> SaveRecordFile(const SimulatorRecord& record,
                                               const std::string& path);
tl::expected<SimulatorRecord, std::string> LoadRecordFile(const std::string& path);

}  // namespace kvu::test
