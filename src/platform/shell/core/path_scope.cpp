/*
 * Decides whether the page may read a path by matching it, name by name, against the scope's allow
 * and deny patterns. A pattern either starts with "$RESOURCE", which stands for the resource
 * folder, or is an absolute path whose root must equal the path's root. The names after that base
 * are split on either separator and matched one by one, with "*" inside a name and "**" across
 * names. CheckPathScope matches a request before it is opened, both as written and with its links
 * resolved. CheckOpenedPathScope matches the path that an open object reports.
 */
#include "platform/shell/core/path_scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

#include "common/quoted.h"
#include "platform/shell/core/pattern_match.h"
#include "platform/shell/core/system_failure.h"

namespace kvu::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kResourceVariable = "$RESOURCE";

using Names = std::vector<fs::path>;

// Root name, root folder and every name, without the empty name a trailing separator gives.
Names NamesOf(const fs::path& path) {
  // "/a/b/" yields "/", "a" and "b". The empty last element is dropped, so a trailing separator
  // changes nothing.
  Names names;
  for (const fs::path& part : path) {
    if (!part.empty()) names.push_back(part);
  }
  return names;
}

std::vector<std::string> SplitPattern(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = rest.size();
    if (end > begin) parts.emplace_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

bool MatchNames(std::span<const std::string> pattern, std::span<const fs::path> names) {
  if (pattern.empty()) return names.empty();
  if (pattern.front() == "**") {
    if (pattern.size() == 1) return !names.empty();
    // A "**" before other parts tries every number of names it could take, none included. For
    // example, "**","*.txt" against "a","b.txt" fails when skipping 0 names and matches when
    // skipping 1.
    for (std::size_t skip = 0; skip <= names.size(); ++skip) {
      if (MatchNames(pattern.subspan(1), names.subspan(skip))) return true;
    }
    return false;
  }
  return !names.empty() && MatchesPattern(pattern.front(), PathText(names.front())) &&
         MatchNames(pattern.subspan(1), names.subspan(1));
}

bool PatternMatches(std::string_view pattern, const Names& path, const Names& resource) {
  Names base;
  std::string_view rest;
  // "$RESOURCEX" is not the variable. It falls to the literal branch, where its leading '$' makes
  // it match nothing.
  if (pattern.substr(0, kResourceVariable.size()) == kResourceVariable &&
      (pattern.size() == kResourceVariable.size() || pattern[kResourceVariable.size()] == '/' ||
       pattern[kResourceVariable.size()] == '\\')) {
    // The folder's own names are taken as they are, never as patterns.
    if (resource.empty()) return false;
    base = resource;
    rest = pattern.substr(kResourceVariable.size());
  } else {
    const fs::path literal = PathFromUtf8(pattern);
    if (pattern.empty() || pattern.front() == '$' || !literal.is_absolute()) return false;
    base = NamesOf(literal.root_path());
    rest = pattern.substr(PathText(literal.root_path()).size());
  }
  if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin())) {
    return false;
  }
  const std::vector<std::string> parts = SplitPattern(rest);
  return MatchNames(parts, std::span<const fs::path>(path).subspan(base.size()));
}

bool InScope(const config::ServiceScope& scope, const Names& path, const Names& resource) {
  auto matches = [&](const std::string& pattern) {
    return PatternMatches(pattern, path, resource);
  };
  // An empty allow list allows nothing, and one matching deny entry outweighs any allow entry.
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

tl::expected<fs::path, std::string> Resolved(const fs::path& path) {
  std::error_code error;
  // Resolves links in the part of the path that exists and normalizes the rest without looking at
  // the disk. Its failure is passed on as the system's message, not as outside the scope.
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return tl::make_unexpected(SystemFailureText(error));
  return resolved;
}

std::string OutsideScope(std::string_view requested) {
  return fmt::format("path {} is outside the file-system scope", Quoted(requested));
}

}  // namespace

tl::expected<fs::path, std::string> CheckPathScope(const config::ServiceScope* scope,
                                                   const fs::path& resource_dir,
                                                   std::string_view requested, LastLink last) {
  // The system would read the path only up to the NUL and so reach another file.
  if (requested.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(fmt::format("path {} contains a NUL character", Quoted(requested)));
  }
  const fs::path path = PathFromUtf8(requested);
  if (!path.is_absolute()) {
    return tl::make_unexpected(fmt::format("path {} is not absolute", Quoted(requested)));
  }

  tl::expected<fs::path, std::string> resolved;
  const fs::path last_name = path.filename();
  // Resolving only the parent and then appending the name keeps a final link unresolved. Done that
  // way, ".", ".." or an empty name would stay in the result, so such paths are resolved whole.
  if (last == LastLink::Keep && !last_name.empty() && last_name != "." && last_name != "..") {
    resolved =
        Resolved(path.parent_path()).map([&](fs::path folder) { return folder / last_name; });
  } else {
    resolved = Resolved(path);
  }
  if (!resolved) return tl::make_unexpected(resolved.error());

  const Names folder_as_given = NamesOf(resource_dir.lexically_normal());
  auto folder_resolved = Resolved(resource_dir);
  if (!folder_resolved) return tl::make_unexpected(folder_resolved.error());
  const Names folder = NamesOf(*folder_resolved);
  const Names as_written = NamesOf(path.lexically_normal());

  // Say the resource folder /opt/app is a link to /srv/app. Then "/opt/app/x" passes as written
  // against the folder as given, and its resolved form "/srv/app/x" passes against the resolved
  // folder.
  const bool inside =
      scope != nullptr &&
      (InScope(*scope, as_written, folder_as_given) || InScope(*scope, as_written, folder)) &&
      InScope(*scope, NamesOf(*resolved), folder);
  if (!inside) return tl::make_unexpected(OutsideScope(requested));
  return *resolved;
}

tl::expected<void, std::string> CheckOpenedPathScope(const config::ServiceScope* scope,
                                                     const fs::path& resource_dir,
                                                     const fs::path& opened,
                                                     std::string_view requested) {
  auto folder = Resolved(resource_dir);
  if (!folder) return tl::make_unexpected(folder.error());
  // Only the resolved folder is used here, and the opened path is made normal without looking at
  // the disk.
  if (scope == nullptr || !opened.is_absolute() ||
      !InScope(*scope, NamesOf(opened.lexically_normal()), NamesOf(*folder))) {
    return tl::make_unexpected(OutsideScope(requested));
  }
  return {};
}

}  // namespace kvu::shell
