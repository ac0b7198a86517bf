#pragma once

// The argument objects of the service operations, read by key. A failure names the operation
// and the key: "invalid argument `url` of `opener:open_url`: expected a string, found number".
// An optional key given as null counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "main/json.h"
#include "platform/shell/core/bridge_router.h"

namespace kvu::shell {

class ServiceArguments {
 public:
  // `args` is an object and must outlive this.
  ServiceArguments(std::string_view operation, const Json& args)
      : operation_(operation), args_(args) {}

  tl::expected<std::string, std::string> Text(std::string_view key) const;
  tl::expected<std::optional<std::string>, std::string> OptionalText(std::string_view key) const;
  tl::expected<bool, std::string> OptionalFlag(std::string_view key) const;  // absent: false
  tl::expected<std::int64_t, std::string> Integer(std::string_view key) const;
  tl::expected<std::optional<std::uint32_t>, std::string> OptionalUnsigned32(
      std::string_view key) const;
  tl::expected<std::vector<FileFilter>, std::string> FileFilters(std::string_view key) const;

  std::string Invalid(std::string_view key, std::string_view why) const;
  // "<service>:<operation>".
  std::string_view Operation() const { return operation_; }

 private:
  const Json* Find(std::string_view key) const;  // null when absent or null

  std::string_view operation_;
  const Json& args_;
};

tl::expected<OpenDialogRequest, std::string> ReadOpenDialogRequest(const ServiceArguments& args);

// A record for the log service; the level is one of 1 (trace) to 5 (error).
struct PageLogRecord {
  int level = 0;
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};
tl::expected<PageLogRecord, std::string> ReadPageLogRecord(const ServiceArguments& args);

}  // namespace kvu::shell
