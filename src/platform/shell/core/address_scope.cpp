/*
 * Decides whether an address may be handed to the system opener. The address is first checked for
 * syntax. Then the scheme is lower-cased on both the address and each pattern. The address passes
 * when MatchesPattern finds an allow entry and no deny entry. Only the scheme is compared without
 * regard to case; the rest of the address is compared as written.
 */
#include "platform/shell/core/address_scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/quoted.h"
#include "platform/shell/core/pattern_match.h"

namespace kvu::shell {
namespace {

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the scheme at the start of `text` (ALPHA *(ALPHA / DIGIT / "+" / "-" / "."),
// then ":"), or 0 when there is none.
std::size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAsciiAlpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  // Text that never reaches a ":" has no scheme.
  return 0;
}

// The scheme in lower case, the rest as it is.
std::string WithLowerScheme(std::string_view text) {
  std::string result(text);
  const std::size_t length = SchemeLength(text);
  std::transform(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(length),
                 result.begin(), AsciiLower);
  return result;
}

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view address) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    // Each pattern is normalised on every call; the address has already been normalised by the
    // caller.
    return MatchesPattern(WithLowerScheme(pattern), address);
  });
}

tl::expected<void, std::string> CheckAddressSyntax(std::string_view address) {
  const bool unsafe = std::any_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // This covers every byte up to and including space, plus DEL; bytes of 0x80 and above pass, so
    // UTF-8 text is allowed.
    return byte <= 0x20 || byte == 0x7F;
  });
  if (unsafe) {
    return tl::make_unexpected(
        fmt::format("address {} contains white space or a control character", Quoted(address)));
  }
  if (SchemeLength(address) == 0) {
    return tl::make_unexpected(fmt::format("address {} has no scheme", Quoted(address)));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> CheckAddressScope(const config::ServiceScope* scope,
                                                  std::string_view address) {
  auto syntax = CheckAddressSyntax(address);
  // A syntax failure is returned as it is, before the scope is looked at.
  if (!syntax) return syntax;
  const std::string normalised = WithLowerScheme(address);
  // A missing scope or an empty allow list refuses everything, and a deny match overrides any
  // allow match.
  if (scope == nullptr || !AnyMatches(scope->allow, normalised) ||
      AnyMatches(scope->deny, normalised)) {
    return tl::make_unexpected(
        fmt::format("address {} is outside the opener scope", Quoted(address)));
  }
  return {};
}

}  // namespace kvu::shell
