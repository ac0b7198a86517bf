/*
 * Builds the shell's permission data for one window from two tables, the core areas and the
 * services. MakePermissionData first emits the manifests: one combined "core" manifest, then one
 * per core area, then one per service. It then builds the grant: one GrantedOperation for each
 * listed operation, carrying one or two copies of the same entry. Finally it adds fixed scopes for
 * "fs" and "opener". Both tables are function-local statics built on first use and hold views of
 * string literals, so the views stay valid for the whole run.
 */
#include "config/permission_grant.h"

#include <algorithm>
#include <string_view>

namespace kvu::config {
namespace {

// One area of the shell's core or one of its services, with the operations the page may call.
struct ServiceGrant {
  std::string_view manifest;  // "core:window", "dialog"
  std::string_view service;   // "window", "dialog": the name calls use
  // Table order is kept both in the manifests and in the grant's allowed list.
  std::vector<std::string_view> operations;
  // Granted by two of the permission sets the grant was resolved from; the second entry
  // grants nothing more.
  std::vector<std::string_view> granted_twice;
};

// Every core area has an empty granted_twice list, so each core operation receives exactly one
// entry.
const std::vector<ServiceGrant>& CoreAreas() {
  static const std::vector<ServiceGrant> kAreas = {
      {"core:app", "app", {"version", "name", "identifier", "shell_version"}, {}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       "menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_icon",
        "set_accelerator",
        "popup",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_windows_menu_for_nsapp"},
       {}},
      {"core:path",
       "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", "resources", {"close"}, {}},
      {"core:tray",
       "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
      {"core:webview",
       "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {}},
      {"core:window",
       "window",
       {"get_all_windows",
        "available_monitors",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "cursor_position",
        "inner_position",
        "inner_size",
        "outer_position",
        "outer_size",
        "scale_factor",
        "theme",
        "title",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "internal_toggle_maximize"},
       {}},
  };
  return kAreas;
}

// In the order the shell registers them.
const std::vector<ServiceGrant>& Services() {
  // For example, opener's "open_url", all five dialog operations and shell's "open" each get two
  // entries.
  static const std::vector<ServiceGrant> kServices = {
      {"opener", "opener", {"open_url", "reveal_item_in_dir"}, {"open_url"}},
      {"dialog",
       "dialog",
       {"ask", "confirm", "message", "open", "save"},
       {"ask", "confirm", "message", "open", "save"}},
      {"fs",
       "fs",
       {"exists", "stat", "lstat", "fstat", "open", "read", "seek", "read_dir", "read_file",
        "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "watch", "unwatch"},
       {}},
      {"shell", "shell", {"open"}, {"open"}},
      {"log", "log", {"log"}, {}},
  };
  return kServices;
}

// Appends one GrantedOperation per operation in table order. For opener, "open_url" gets a list of
// two identical entries and "reveal_item_in_dir" gets one. The search in granted_twice is linear,
// and these lists are short.
void AddGrants(const ServiceGrant& area, const GrantEntry& entry,
               std::vector<GrantedOperation>& allowed) {
  for (std::string_view operation : area.operations) {
    const bool twice = std::find(area.granted_twice.begin(), area.granted_twice.end(), operation) !=
                       area.granted_twice.end();
    allowed.push_back({std::string(area.service), std::string(operation),
                       std::vector<GrantEntry>(twice ? 2 : 1, entry)});
  }
}

// Unlike the combined core manifest, this one lists plain operation names under the manifest name,
// for example "core:window" with "title".
PermissionManifest ManifestOf(const ServiceGrant& area) {
  return {std::string(area.manifest),
          std::vector<std::string>(area.operations.begin(), area.operations.end())};
}

}  // namespace

PermissionData MakePermissionData(const std::string& window_label) {
  PermissionData data;

  // The core's manifest is the sum of its areas, named "<area>:<operation>".
  PermissionManifest core{"core", {}};
  // The combined names use the call name rather than the manifest name, so this gives
  // "window:title", not "core:window:title".
  for (const ServiceGrant& area : CoreAreas()) {
    for (std::string_view operation : area.operations) {
      core.operations.push_back(std::string(area.service) + ":" + std::string(operation));
    }
  }
  // The resulting manifest order is "core" first, then each core area, then each service, each
  // group in table order.
  data.manifests.push_back(std::move(core));
  for (const ServiceGrant& area : CoreAreas()) data.manifests.push_back(ManifestOf(area));
  for (const ServiceGrant& service : Services()) data.manifests.push_back(ManifestOf(service));

  // Every entry: the application's own page, in the one window, through that window.
  const GrantEntry entry{CallOrigin::ApplicationPage, {window_label}, {}};
  PermissionGrant& grant = data.grant;
  for (const ServiceGrant& area : CoreAreas()) AddGrants(area, entry, grant.allowed);
  for (const ServiceGrant& service : Services()) AddGrants(service, entry, grant.allowed);

  // Only "fs" and "opener" receive scopes, and the third member of each is left empty. No other
  // service gets a scope entry.
  grant.service_scopes = {
      // The application's resource folder and everything inside it.
      {"fs", {"$RESOURCE", "$RESOURCE/**"}, {}},
      {"opener", {"mailto:*", "tel:*", "http://*", "https://*"}, {}},
  };
  return data;
}

}  // namespace kvu::config
