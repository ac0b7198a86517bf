#include "platform/shell/core/service_arguments.h"

#include <fmt/format.h>

#include <limits>

namespace kvu::shell {
namespace {

std::string Expected(std::string_view what, const Json& found) {
  return fmt::format("expected {}, found {}", what, found.type_name());
}

}  // namespace

std::string ServiceArguments::Invalid(std::string_view key, std::string_view why) const {
  return fmt::format("invalid argument `{}` of `{}`: {}", key, operation_, why);
}

const Json* ServiceArguments::Find(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

tl::expected<std::string, std::string> ServiceArguments::Text(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return tl::make_unexpected(Invalid(key, "missing"));
  if (!it->is_string()) return tl::make_unexpected(Invalid(key, Expected("a string", *it)));
  return it->get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> ServiceArguments::OptionalText(
    std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return tl::make_unexpected(Invalid(key, Expected("a string", *value)));
  return value->get<std::string>();
}

tl::expected<bool, std::string> ServiceArguments::OptionalFlag(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) return tl::make_unexpected(Invalid(key, Expected("a boolean", *value)));
  return value->get<bool>();
}

tl::expected<std::int64_t, std::string> ServiceArguments::Integer(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return tl::make_unexpected(Invalid(key, "missing"));
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::make_unexpected(Invalid(key, "out of range"));
  }
  if (!it->is_number_integer()) {
    return tl::make_unexpected(Invalid(key, Expected("an integer", *it)));
  }
  return it->get<std::int64_t>();
}

tl::expected<std::optional<std::uint32_t>, std::string> ServiceArguments::OptionalUnsigned32(
    std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return std::optional<std::uint32_t>();
  if (!value->is_number_integer()) {
    return tl::make_unexpected(Invalid(key, Expected("an unsigned integer", *value)));
  }
  if (value->is_number_unsigned()
          ? value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
          : value->get<std::int64_t>() < 0) {
    return tl::make_unexpected(Invalid(key, "out of range"));
  }
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

tl::expected<std::vector<FileFilter>, std::string> ServiceArguments::FileFilters(
    std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) return std::vector<FileFilter>();
  if (!value->is_array()) return tl::make_unexpected(Invalid(key, Expected("a list", *value)));
  std::vector<FileFilter> filters;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    auto name = item.is_object() ? item.find("name") : item.end();
    auto extensions = item.is_object() ? item.find("extensions") : item.end();
    const bool shaped = item.is_object() && name != item.end() && name->is_string() &&
                        extensions != item.end() && extensions->is_array();
    if (!shaped) {
      return tl::make_unexpected(Invalid(
          key, fmt::format("expected {{name, extensions}} with a name and a list at index {}", i)));
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) {
        return tl::make_unexpected(
            Invalid(key, fmt::format("expected extensions as strings at index {}", i)));
      }
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

tl::expected<OpenDialogRequest, std::string> ReadOpenDialogRequest(const ServiceArguments& args) {
  OpenDialogRequest request;
  auto title = args.OptionalText("title");
  if (!title) return tl::make_unexpected(title.error());
  auto filters = args.FileFilters("filters");
  if (!filters) return tl::make_unexpected(filters.error());
  auto multiple = args.OptionalFlag("multiple");
  if (!multiple) return tl::make_unexpected(multiple.error());
  auto directory = args.OptionalFlag("directory");
  if (!directory) return tl::make_unexpected(directory.error());
  auto default_path = args.OptionalText("defaultPath");
  if (!default_path) return tl::make_unexpected(default_path.error());
  request.title = std::move(*title);
  request.filters = std::move(*filters);
  request.multiple = *multiple;
  request.directory = *directory;
  request.default_path = std::move(*default_path);
  return request;
}

tl::expected<PageLogRecord, std::string> ReadPageLogRecord(const ServiceArguments& args) {
  PageLogRecord record;
  auto level = args.Integer("level");
  if (!level) return tl::make_unexpected(level.error());
  if (*level < 1 || *level > 5) {
    return tl::make_unexpected(
        args.Invalid("level", fmt::format("{} is not a level from 1 to 5", *level)));
  }
  auto message = args.Text("message");
  if (!message) return tl::make_unexpected(message.error());
  auto location = args.OptionalText("location");
  if (!location) return tl::make_unexpected(location.error());
  auto file = args.OptionalText("file");
  if (!file) return tl::make_unexpected(file.error());
  auto line = args.OptionalUnsigned32("line");
  if (!line) return tl::make_unexpected(line.error());
  // keyValues are taken and not written.
  record.level = static_cast<int>(*level);
  record.message = std::move(*message);
  record.location = std::move(*location);
  record.file = std::move(*file);
  record.line = *line;
  return record;
}

}  // namespace kvu::shell
