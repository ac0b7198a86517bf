/*
 * Fills the single AppContext from compile-time values: identity and version data from KVU_
 * macros, the asset table and window icon from generated data, and the permission data built for
 * the main window label. The identity is set first because the window title and package fields
 * copy from it.
 */
#include "config/app_context.h"

#include "config/generated_data.h"
#include "config/identity_defs.h"
#include "config/permission_grant.h"

namespace kvu::config {
namespace {

// One label names the window and scopes the permission grant, so both uses take this constant.
constexpr char kMainWindowLabel[] = "main";

WindowConfig MainWindow(const Identity& identity) {
  // Every other setting is the shell's default, as the struct's initialisers say.
  WindowConfig window;
  window.label = kMainWindowLabel;
  window.title = identity.product_name;
  window.start_page = "index.html";
  return window;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.identity = {KVU_PRODUCT_NAME, KVU_EXECUTABLE_NAME, KVU_VERSION_TEXT, KVU_IDENTIFIER};
  // Must come after the identity assignment, since the window title is copied from
  // context.identity.
  context.windows = {MainWindow(context.identity)};
  context.frontend = {"../dist", "http://localhost:1420"};
  context.packaging.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"};
  context.packaging.fixed_webview_runtime = false;
  context.assets = generated::kEmbeddedAssetTable;
  // The name and package name are copied from the identity set above rather than read from the
  // macros again.
  context.package = {context.identity.product_name,
                     {KVU_VERSION_MAJOR, KVU_VERSION_MINOR, KVU_VERSION_PATCH},
                     {"Kelvantor"},
                     "Beltpack updating tool",
                     context.identity.executable_name};
  context.default_window_icon = {generated::kDefaultWindowIconSide,
                                 generated::kDefaultWindowIconSide,
                                 generated::kDefaultWindowIconRgba};
  context.permissions = MakePermissionData(kMainWindowLabel);
  return context;
}

}  // namespace kvu::config
