/*
 * Checks CheckPathScope and CheckAddressScope against tables of cases. CheckPathScope takes a
 * scope, the folder that $RESOURCE stands for, and a path. CheckAddressScope takes a scope and an
 * address. For both, a present result means the input is allowed; for paths the held value must
 * also equal the lexically normalised input. A null scope is expected to refuse everything in
 * both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell/core/address_scope.h"
#include "platform/shell/core/path_scope.h"

namespace kvu::shell {
namespace {

namespace fs = std::filesystem;

// Scopes other than the application's own: patterns inside the folder and deny entries. The
// paths need not exist; nothing here has a link in it.
TEST(PathScopeTest, PatternsAndDenyEntries) {
  // The folder need not exist. The expected results follow from the pattern text and lexical
  // normalisation alone, so public/../private/key is judged as private/key and denied.
  const fs::path folder = "/opt/kvu-scope-test/resources";
  // A scope is built from a name, allow patterns and deny patterns. Here "**" is expected to match
  // one or more components below the folder but not the folder itself. So resources and resources/
  // are refused, resources/private is allowed, and only what lies under private is denied.
  const config::ServiceScope inside_only{"fs", {"$RESOURCE/**"}, {"$RESOURCE/private/**"}};
  const config::ServiceScope text_files{"fs", {"$RESOURCE/*.txt", "$RESOURCE/**/notes/*"}, {}};
  // The folder is both allowed and denied outright. The cases expect the deny entry to win for the
  // folder itself, while paths below it stay allowed.
  const config::ServiceScope denied_folder{"fs", {"$RESOURCE", "$RESOURCE/**"}, {"$RESOURCE"}};
  // A pattern without $RESOURCE is taken as an absolute path, so only .log files directly in that
  // directory match.
  const config::ServiceScope absolute{"fs", {"/srv/kvu-scope-test/*.log"}, {}};
  struct Case {
    const config::ServiceScope* scope;
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {&inside_only, "/opt/kvu-scope-test/resources", false},
      {&inside_only, "/opt/kvu-scope-test/resources/", false},
      {&inside_only, "/opt/kvu-scope-test/resources/a", true},
      {&inside_only, "/opt/kvu-scope-test/resources/a/b/c", true},
      {&inside_only, "/opt/kvu-scope-test/resources/private", true},
      {&inside_only, "/opt/kvu-scope-test/resources/private/key", false},
      {&inside_only, "/opt/kvu-scope-test/resources/public/../private/key", false},
      {&inside_only, "/opt/kvu-scope-test/resources-other/a", false},
      {&text_files, "/opt/kvu-scope-test/resources/readme.txt", true},
      {&text_files, "/opt/kvu-scope-test/resources/sub/readme.txt", false},
      {&text_files, "/opt/kvu-scope-test/resources/notes/a", true},
      {&text_files, "/opt/kvu-scope-test/resources/x/y/notes/a", true},
      {&text_files, "/opt/kvu-scope-test/resources/x/y/notes/a/b", false},
      {&denied_folder, "/opt/kvu-scope-test/resources", false},
      {&denied_folder, "/opt/kvu-scope-test/resources/a", true},
      {&absolute, "/srv/kvu-scope-test/app.log", true},
      {&absolute, "/srv/kvu-scope-test/app.txt", false},
      {nullptr, "/opt/kvu-scope-test/resources/a", false},
  };
  for (const Case& c : cases) {
    // When the path is allowed, the returned value is compared with the normalised input below.
    auto checked = CheckPathScope(c.scope, folder, c.path);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.path;
    if (checked) {
      EXPECT_EQ(*checked, fs::path(c.path).lexically_normal()) << c.path;
    }
  }
  // A star in the folder's own name is that character, not a pattern.
  const config::ServiceScope folder_scope{"fs", {"$RESOURCE/**"}, {}};
  // The expanded pattern must match the folder's literal name, so a real directory that the star
  // would otherwise cover is refused.
  EXPECT_FALSE(CheckPathScope(&folder_scope, "/opt/kvu-*", "/opt/kvu-scope-test/a"));
  EXPECT_TRUE(CheckPathScope(&folder_scope, "/opt/kvu-*", "/opt/kvu-*/a"));
}

TEST(AddressScopeTest, DenyEntriesWinAndPatternsMatchTheWholeAddress) {
  // Allow and deny patterns must match the whole address. The scheme is expected to match in any
  // letter case, so hTtPs and HTTPS behave as https, including for the deny entry.
  const config::ServiceScope scope{
      "opener", {"https://*", "mailto:*@kelvantor.com"}, {"https://*.evil.example/*"}};
  // Refused besides the denied host: another scheme, a mailbox at another domain, the empty
  // string, text before the scheme, and a control byte inside the address.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://kelvantor.com/support", true}, {"hTtPs://kelvantor.com/support", true},
      {"https://www.evil.example/x", false},   {"HTTPS://www.evil.example/x", false},
      {"mailto:support@kelvantor.com", true},  {"mailto:someone@elsewhere.com", false},
      {"http://kelvantor.com", false},         {"", false},
      {"1https://kelvantor.com", false},       {"https://kelvantor.com/\x7f", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(CheckAddressScope(&scope, address).has_value(), allowed) << address;
  }
  EXPECT_FALSE(CheckAddressScope(nullptr, "https://kelvantor.com"));
}

}  // namespace
}  // namespace kvu::shell
