/*
 * Works out the platform's per-user log folder for an application identifier, giving a reason text
 * when it cannot.
 */
#include "main/log_directory.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include "common/win32_error.h"
#endif

namespace kvu::log {
tl::expected<std::filesystem::path, std::string> ApplicationLogDirectory(
    std::string_view identifier) {
#ifdef _WIN32
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  // Frees the buffer that the shell call allocated on every return, the failure path included.
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, &CoTaskMemFree);
  // The HRESULT is passed as an unsigned value to Win32Message for its text.
  if (FAILED(result)) return tl::unexpected(Win32Message(static_cast<unsigned long>(result)));
  return std::filesystem::path(folder) / PathFromUtf8(identifier) / "logs";
#else
  // A variable that is unset, empty or relative counts as unset.
  const auto absolute = [](const char* value) -> std::optional<std::filesystem::path> {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
  };
  const std::optional<std::filesystem::path> home = absolute(std::getenv("HOME"));
#ifdef __APPLE__
  // On macOS HOME is the only source; there is no other fallback.
  if (!home) return tl::unexpected(std::string("HOME is not set to an absolute path"));
  return *home / "Library" / "Logs" / PathFromUtf8(identifier);
#else
  // A relative XDG_DATA_HOME is to be ignored.
  std::optional<std::filesystem::path> data = absolute(std::getenv("XDG_DATA_HOME"));
  // HOME is consulted only when XDG_DATA_HOME is unusable. With XDG_DATA_HOME=data and
  // HOME=/home/a, the result is /home/a/.local/share/<identifier>/logs.
  if (!data && home) data = *home / ".local" / "share";
  if (!data) {
    return tl::unexpected(std::string("Neither XDG_DATA_HOME nor HOME is set to an absolute path"));
  }
  return *data / PathFromUtf8(identifier) / "logs";
#endif
#endif
}

}  // namespace kvu::log
