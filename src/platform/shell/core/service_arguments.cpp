/*
 * Turns a call's arguments into the requests for the open dialog and for the page log. Each
 * argument is read and checked in turn, and the first failure is returned as it is, so no request
 * is built from partly valid arguments. Errors name the argument through CallArguments::Invalid.
 */
#include "platform/shell/core/service_arguments.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kvu::shell {
namespace {

// A list of {name, extensions}; absent or null: none.
tl::expected<std::vector<FileFilter>, std::string> ReadFileFilters(const CallArguments& args,
                                                                   std::string_view key) {
  const Json* value = args.Optional(key);
  if (value == nullptr) return std::vector<FileFilter>();
  if (!value->is_array()) {
    return tl::make_unexpected(
        args.Invalid(key, fmt::format("expected a list, found {}", value->type_name())));
  }
  std::vector<FileFilter> filters;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    auto name = item.is_object() ? item.find("name") : item.end();
    auto extensions = item.is_object() ? item.find("extensions") : item.end();
    // An item must be an object with a string "name" and an array "extensions". For example,
    // {"name":"Audio","extensions":["wav","flac"]} gives one filter, while an item with no name
    // fails and names its index.
    const bool shaped = item.is_object() && name != item.end() && name->is_string() &&
                        extensions != item.end() && extensions->is_array();
    if (!shaped) {
      return tl::make_unexpected(args.Invalid(
          key, fmt::format("expected {{name, extensions}} with a name and a list at index {}", i)));
    }
    FileFilter filter{name->get<std::string>(), {}};
    // An empty extensions list is accepted, but any extension that is not a string fails the whole
    // list.
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) {
        return tl::make_unexpected(
            args.Invalid(key, fmt::format("expected extensions as strings at index {}", i)));
      }
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

tl::expected<OpenDialogRequest, std::string> ReadOpenDialogRequest(const CallArguments& args) {
  OpenDialogRequest request;
  // Arguments are read in the order title, filters, multiple, directory, defaultPath, and the
  // first one that fails decides the error.
  auto title = args.OptionalText("title");
  if (!title) return tl::make_unexpected(title.error());
  auto filters = ReadFileFilters(args, "filters");
  if (!filters) return tl::make_unexpected(filters.error());
  auto multiple = args.OptionalFlag("multiple");
  if (!multiple) return tl::make_unexpected(multiple.error());
  auto directory = args.OptionalFlag("directory");
  if (!directory) return tl::make_unexpected(directory.error());
  auto default_path = args.OptionalText("defaultPath");
  if (!default_path) return tl::make_unexpected(default_path.error());
  // Fields are filled only once every argument above has passed.
  request.title = std::move(*title);
  request.filters = std::move(*filters);
  request.multiple = *multiple;
  request.directory = *directory;
  request.default_path = std::move(*default_path);
  return request;
}

tl::expected<PageLogRecord, std::string> ReadPageLogRecord(const CallArguments& args) {
  PageLogRecord record;
  auto level = args.Integer("level");
  if (!level) return tl::make_unexpected(level.error());
  // Both ends count: 1 and 5 pass, while 0 or 6 fail, for example with "6 is not a level from 1 to
  // 5".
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
