#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "main/shell_interfaces.h"
#include "platform/shell/core/bridge_router.h"

namespace kvu::shell {

// The scheme and host the embedded page is served under: a secure context of its own.
inline constexpr char kAppScheme[] = "kelvantor";
inline constexpr char kAppHost[] = "app";

struct QtShellOptions {
  // Null: the platform's own dialogs and programs.
  std::unique_ptr<Desktop> desktop;
  // The file-system scope's resource folder; null: the executable's folder.
  std::optional<std::filesystem::path> resource_dir;
  // A second channel object, "echo", that sends every message straight back: the bare
  // channel that benchmarks compare the bridge with. Off in the application.
  bool echo_object = false;
};

// The window shell on Qt WebEngine: one window, the embedded page, the bridge, the services.
std::unique_ptr<AppShell> MakeQtShell(QtShellOptions options);

}  // namespace kvu::shell
