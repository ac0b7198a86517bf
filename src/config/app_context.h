#pragma once

// The application's configuration, compiled in. build_app_context turns it into the one
// AppContext that start-up hands to the window shell; nothing in it changes afterwards.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvu::config {

struct Identity {
  std::string product_name;     // "Kelvantor Firmware Updater"
  std::string executable_name;  // "Kelvantor-Firmware-Updater"
  std::string version;          // "1.1.6"
  std::string identifier;       // "com.kelvantor.zup"
};

// Every setting of the one window. Fields left at their defaults are the shell's defaults.
struct WindowConfig {
  std::string label;       // "main"
  std::string title;       // the product name
  std::string start_page;  // "index.html"
  double inner_width = 800;
  double inner_height = 600;
  // Unset: the operating system places the window, and its size has no limits.
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool centered = false;
  bool create_at_start = true;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool use_https_scheme = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool scripts_enabled = true;
};

// Where the page comes from: the embedded build output, or the development server.
struct FrontendSource {
  std::string dist_dir;        // "../dist", relative to the configuration
  std::string dev_server_url;  // "http://localhost:1420"
};

struct Packaging {
  std::vector<std::string> icon_files;  // the five packaging icons, in order
  bool fixed_webview_runtime = false;
};

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// 32 x 32, RGBA 8 bits each, not premultiplied, rows top to bottom: 4,096 bytes.
struct DefaultWindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// One embedded interface file, Brotli-compressed, keyed by its exact request path.
struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/index-XXXX.js", ...
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed
};

// The first row of `rows` that `matches`, or null: the one way the configuration's tables are
// looked up.
template <typename Row, typename Matches>
const Row* FirstRow(std::span<const Row> rows, Matches matches) {
  auto it = std::find_if(rows.begin(), rows.end(), matches);
  return it == rows.end() ? nullptr : &*it;
}

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-" + Base64(SHA-256 of the decompressed script) + "'": 53 characters.
  std::string_view script_digest;

  // The row of `key`, matched exactly, or null. The shell serves the page through it.
  const EmbeddedAsset* Find(std::string_view key) const {
    return FirstRow(assets, [&](const EmbeddedAsset& row) { return row.key == key; });
  }
};

// Where a grant entry's call must come from.
enum class CallOrigin { ApplicationPage };

struct GrantEntry {
  CallOrigin origin = CallOrigin::ApplicationPage;
  std::vector<std::string> windows;   // label patterns: "main"
  std::vector<std::string> webviews;  // none
};

// One operation of the shell, named by its service ("dialog") and operation ("open").
struct GrantedOperation {
  std::string service;
  std::string operation;
  std::vector<GrantEntry> entries;
};

// A scope of a whole service. File-system entries are path patterns ("$RESOURCE",
// "$RESOURCE/**"); opener entries are address patterns ("https://*").
struct ServiceScope {
  std::string service;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionGrant {
  std::vector<GrantedOperation> allowed;       // 108 operations
  std::vector<GrantedOperation> denied;        // none
  std::vector<ServiceScope> operation_scopes;  // none
  std::vector<ServiceScope> service_scopes;    // fs and opener

  // The lookups by which the shell checks a call of the page: the operation of that name, or
  // the scope of that service, or null.
  const GrantedOperation* FindAllowed(std::string_view service, std::string_view operation) const {
    return FindIn(allowed, service, operation);
  }
  const GrantedOperation* FindDenied(std::string_view service, std::string_view operation) const {
    return FindIn(denied, service, operation);
  }
  const ServiceScope* FindServiceScope(std::string_view service) const {
    return FirstRow(std::span(service_scopes),
                    [&](const ServiceScope& scope) { return scope.service == service; });
  }

 private:
  static const GrantedOperation* FindIn(std::span<const GrantedOperation> operations,
                                        std::string_view service, std::string_view operation) {
    return FirstRow(operations, [&](const GrantedOperation& op) {
      return op.service == service && op.operation == operation;
    });
  }
};

// The shell's own permission manifests (its core, its nine core areas, its five services).
struct PermissionManifest {
  std::string name;
  std::vector<std::string> operations;
};

struct PermissionData {
  std::vector<PermissionManifest> manifests;
  PermissionGrant grant;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  FrontendSource frontend;
  Packaging packaging;
  std::vector<std::string> service_settings;  // empty: no service is configured here
  EmbeddedAssetTable assets;
  PackageInfo package;
  DefaultWindowIcon default_window_icon;  // the window's icon, the set's 32-pixel image
  PermissionData permissions;
};

// Reads no file and no setting from outside the executable.
AppContext build_app_context();

}  // namespace kvu::config
