#include "platform/shell/core/permission_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/shell/core/pattern_match.h"

namespace kvu::shell {
namespace {

bool EntryApplies(const config::GrantEntry& entry, std::string_view window_label) {
  if (entry.origin != config::CallOrigin::ApplicationPage) return false;
  // The one web view of a window carries the window's label.
  auto matches = [&](const std::string& pattern) { return MatchesPattern(pattern, window_label); };
  return std::any_of(entry.windows.begin(), entry.windows.end(), matches) ||
         std::any_of(entry.webviews.begin(), entry.webviews.end(), matches);
}

// Whether any operation of that name in the list has an entry for the window.
bool Listed(const std::vector<config::GrantedOperation>& operations, std::string_view service,
            std::string_view operation, std::string_view window_label) {
  return std::any_of(operations.begin(), operations.end(), [&](const auto& granted) {
    return granted.service == service && granted.operation == operation &&
           std::any_of(granted.entries.begin(), granted.entries.end(),
                       [&](const auto& entry) { return EntryApplies(entry, window_label); });
  });
}

}  // namespace

tl::expected<void, std::string> CheckGrant(const config::PermissionGrant& grant,
                                           std::string_view service, std::string_view operation,
                                           std::string_view window_label) {
  if (Listed(grant.denied, service, operation, window_label)) {
    return tl::make_unexpected(fmt::format("{}:{} not allowed on window {}: denied by the grant",
                                           service, operation, window_label));
  }
  if (!Listed(grant.allowed, service, operation, window_label)) {
    return tl::make_unexpected(fmt::format("{}:{} not allowed on window {}: no grant for it",
                                           service, operation, window_label));
  }
  return {};
}

const config::ServiceScope* ServiceScopeOf(const config::PermissionGrant& grant,
                                           std::string_view service) {
  auto it = std::find_if(grant.service_scopes.begin(), grant.service_scopes.end(),
                         [&](const auto& scope) { return scope.service == service; });
  return it == grant.service_scopes.end() ? nullptr : &*it;
}

}  // namespace kvu::shell
