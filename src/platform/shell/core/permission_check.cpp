/*
 * Decides whether one window may call one service operation, using the grant's denied and allowed
 * lists and checking the denied list first. An entry counts only for calls from the application
 * page, and only when one of its window or web view patterns matches the window's label.
 */
#include "platform/shell/core/permission_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/shell/core/pattern_match.h"

namespace kvu::shell {
namespace {

bool EntryApplies(const config::GrantEntry& entry, std::string_view window_label) {
  // Entries for any other origin never apply, whatever their patterns.
  if (entry.origin != config::CallOrigin::ApplicationPage) return false;
  // The one web view of a window carries the window's label.
  auto matches = [&](const std::string& pattern) { return MatchesPattern(pattern, window_label); };
  return std::any_of(entry.windows.begin(), entry.windows.end(), matches) ||
         std::any_of(entry.webviews.begin(), entry.webviews.end(), matches);
}

// Whether the operation is listed with an entry for the window.
bool Applies(const config::GrantedOperation* listed, std::string_view window_label) {
  // A null result means the operation is not listed at all.
  return listed != nullptr &&
         std::any_of(listed->entries.begin(), listed->entries.end(),
                     [&](const auto& entry) { return EntryApplies(entry, window_label); });
}

}  // namespace

tl::expected<void, std::string> CheckGrant(const config::PermissionGrant& grant,
                                           std::string_view service, std::string_view operation,
                                           std::string_view window_label) {
  // Checked first, so a window matched by both a deny entry and an allow entry is refused.
  if (Applies(grant.FindDenied(service, operation), window_label)) {
    return tl::make_unexpected(fmt::format("{}:{} not allowed on window {}: denied by the grant",
                                           service, operation, window_label));
  }
  if (!Applies(grant.FindAllowed(service, operation), window_label)) {
    return tl::make_unexpected(fmt::format("{}:{} not allowed on window {}: no grant for it",
                                           service, operation, window_label));
  }
  return {};
}

}  // namespace kvu::shell
