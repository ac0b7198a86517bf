/*
 * Tests the permission grant that build_app_context produces: which service operations it allows,
 * and how many times each appears. Each allowed entry must be limited to the application page in
 * the "main" window. Lookups must match service and operation names exactly, only the "fs" and
 * "opener" services may carry path or URL scopes, and every permission manifest must list exactly
 * the operations granted for its service. The fixture builds a fresh context for each test and
 * reads the grant through a reference into it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/app_context.h"

namespace kvu::config {
namespace {

// Each test gets its own AppContext; grant_ is declared after context_ so that the member it
// refers to is already built when the reference binds.
class Grant : public ::testing::Test {
 protected:
  AppContext context_ = build_app_context();
  const PermissionGrant& grant_ = context_.permissions.grant;
};

TEST_F(Grant, AllowsTheOperationsOfEachService) {
  // The per-service counts add up to 108, the total checked below: 4+4+5+22+8+1+11+4+26+5 = 90 for
  // the core areas, plus 5+14+1+2+1 = 18 for the plugin services.
  const std::map<std::string, std::size_t> expected = {
      {"app", 4},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 26}, {"dialog", 5},
      {"fs", 14},       {"log", 1},   {"opener", 2},  {"shell", 1}};
  // counts catches a service that gained or lost operations; names catches the same
  // service:operation pair appearing twice, which the total alone would hide.
  std::map<std::string, std::size_t> counts;
  std::set<std::pair<std::string, std::string>> names;
  for (const GrantedOperation& op : grant_.allowed) {
    ++counts[op.service];
    // std::set::insert reports false in .second when the pair is already present, so each
    // duplicate fails once with its name.
    EXPECT_TRUE(names.insert({op.service, op.operation}).second)
        << op.service << ":" << op.operation << " is listed twice";
  }
  EXPECT_EQ(grant_.allowed.size(), 108u);
  EXPECT_EQ(counts, expected);
}

TEST_F(Grant, EveryEntryIsThePageInTheMainWindowAndSevenAreDoubled) {
  const std::set<std::pair<std::string, std::string>> doubled = {
      {"dialog", "ask"},  {"dialog", "confirm"},  {"dialog", "message"}, {"dialog", "open"},
      {"dialog", "save"}, {"opener", "open_url"}, {"shell", "open"}};
  for (const GrantedOperation& op : grant_.allowed) {
    SCOPED_TRACE(op.service + ":" + op.operation);
    // doubled.count gives 1 for the seven listed pairs and 0 for the rest, so those seven need
    // exactly two entries and every other operation exactly one.
    EXPECT_EQ(op.entries.size(), doubled.count({op.service, op.operation}) ? 2u : 1u);
    for (const GrantEntry& entry : op.entries) {
      EXPECT_EQ(entry.origin, CallOrigin::ApplicationPage);
      EXPECT_EQ(entry.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(entry.webviews.empty());
    }
  }
}

// The first list holds calls the page makes and must resolve to an entry naming the same pair; the
// second holds system-changing operations plus near misses that must not resolve.
TEST_F(Grant, FindsWhatThePageCallsAndNothingThatChangesTheSystem) {
  for (auto [service, operation] : {std::pair{"dialog", "open"},
                                    {"opener", "open_url"},
                                    {"event", "listen"},
                                    {"event", "unlisten"},
                                    {"log", "log"},
                                    {"window", "internal_toggle_maximize"},
                                    {"fs", "unwatch"}}) {
    // FindAllowed returns a pointer into grant_.allowed, or nullptr when no entry matches both
    // names.
    const GrantedOperation* found = grant_.FindAllowed(service, operation);
    ASSERT_NE(found, nullptr) << service << ":" << operation;
    EXPECT_EQ(found->service, service);
    EXPECT_EQ(found->operation, operation);
  }
  for (auto [service, operation] :
       {std::pair{"fs", "write_file"},
        {"fs", "write_text_file"},
        {"fs", "remove"},
        {"fs", "rename"},
        {"fs", "mkdir"},
        {"fs", "create"},
        {"window", "set_title"},
        {"window", "set_size"},
        {"window", "close"},
        {"window", "create"},
        {"webview", "create_webview_window"},
        {"shell", "execute"},
        {"shell", "spawn"},
        // An application command is not a shell operation; names are matched exactly.
        {"", "get_progress"},
        {"dialog", "Open"},
        {"fs", "open_url"},
        {"core:dialog", "open"}}) {
    EXPECT_EQ(grant_.FindAllowed(service, operation), nullptr) << service << ":" << operation;
  }
}

// Built by hand so the expected pointers are known: each lookup searches only its own list, so a
// pair in denied is never found by FindAllowed and the reverse.
TEST(GrantLookup, FindsAnOperationByItsExactNameInItsOwnList) {
  PermissionGrant grant;
  grant.allowed = {{"dialog", "open", {}}, {"fs", "read_file", {}}};
  grant.denied = {{"fs", "write_file", {}}};
  // Comparing addresses shows the lookup returns the stored element itself, not a copy.
  EXPECT_EQ(grant.FindAllowed("fs", "read_file"), &grant.allowed[1]);
  EXPECT_EQ(grant.FindDenied("fs", "write_file"), &grant.denied[0]);
  EXPECT_EQ(grant.FindAllowed("fs", "write_file"), nullptr);
  EXPECT_EQ(grant.FindDenied("dialog", "open"), nullptr);
  EXPECT_EQ(grant.FindDenied("fs", "read_file"), nullptr);
}

// The built grant denies nothing and scopes no single operation; only two services carry
// service-wide scopes.
TEST_F(Grant, ScopesOnlyFileSystemAndOpenerAndDeniesNothing) {
  EXPECT_TRUE(grant_.denied.empty());
  EXPECT_TRUE(grant_.operation_scopes.empty());
  ASSERT_EQ(grant_.service_scopes.size(), 2u);

  const ServiceScope* fs = grant_.FindServiceScope("fs");
  ASSERT_NE(fs, nullptr);
  // Filesystem access is limited to the resource directory and everything beneath it; nothing is
  // denied inside that range.
  EXPECT_EQ(fs->allow, (std::vector<std::string>{"$RESOURCE", "$RESOURCE/**"}));
  EXPECT_TRUE(fs->deny.empty());

  const ServiceScope* opener = grant_.FindServiceScope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener->deny.empty());

  // A service with granted operations but no scope, such as dialog or shell, gives nullptr.
  EXPECT_EQ(grant_.FindServiceScope("dialog"), nullptr);
  EXPECT_EQ(grant_.FindServiceScope("shell"), nullptr);
}

// manifests[0] must be "core", which the final check relies on, followed by the ten core areas and
// then the five plugin services in this order.
TEST_F(Grant, ManifestsOfTheCoreItsAreasAndTheServicesListTheirOperations) {
  const std::vector<PermissionManifest>& manifests = context_.permissions.manifests;
  std::vector<std::string> names;
  for (const PermissionManifest& m : manifests) names.push_back(m.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "opener", "dialog", "fs", "shell", "log"}));

  // Each area's and service's manifest lists exactly the operations granted for it; the
  // core's lists its areas' operations as "<area>:<operation>".
  std::map<std::string, std::set<std::string>> granted;
  std::set<std::string> core;
  for (const GrantedOperation& op : grant_.allowed) granted[op.service].insert(op.operation);
  for (const PermissionManifest& m : manifests) {
    const std::set<std::string> listed(m.operations.begin(), m.operations.end());
    // A set smaller than its source vector means a manifest lists some operation twice.
    EXPECT_EQ(listed.size(), m.operations.size()) << m.name;
    // "core" is compared only at the end, against the union that its areas build up.
    if (m.name == "core") continue;
    // "core:menu" becomes "menu" (substr(5) drops the five characters "core:"), which is how those
    // operations are keyed in the grant; a plugin name such as "fs" is used unchanged.
    const std::string service = m.name.starts_with("core:") ? m.name.substr(5) : m.name;
    EXPECT_EQ(listed, granted[service]) << m.name;
    // Only core areas, whose name changed, feed the core set; "menu" plus operation "x" is entered
    // as "menu:x".
    if (service != m.name) {
      for (const std::string& op : listed) core.insert(service + ":" + op);
    }
  }
  // 85 is the sum of the core areas' counts in the first test: 4+4+5+22+8+1+11+4+26.
  EXPECT_EQ(core.size(), 85u);
  EXPECT_EQ(std::set<std::string>(manifests[0].operations.begin(), manifests[0].operations.end()),
            core);
}

}  // namespace
}  // namespace kvu::config
