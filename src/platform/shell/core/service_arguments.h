#pragma once

// The argument objects of the service operations that take more than a key or two, read
// through the one reader of call arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "main/call_arguments.h"
#include "platform/shell/core/bridge_router.h"

namespace kvu::shell {

tl::expected<OpenDialogRequest, std::string> ReadOpenDialogRequest(const CallArguments& args);

// A record for the log service; the level is one of 1 (trace) to 5 (error).
struct PageLogRecord {
  int level = 0;
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};
tl::expected<PageLogRecord, std::string> ReadPageLogRecord(const CallArguments& args);

}  // namespace kvu::shell
