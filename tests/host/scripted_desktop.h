#pragma once

#include <filesystem>
#include <optional>

#include "platform/serial/port_enumeration.h"
#include "platform/shell/core/bridge_router.h"

namespace kvu::test {

// The desktop of the test host: the file dialog answers what a file says, and what the page
// asks to open is written down instead of opened.
class ScriptedDesktop : public shell::Desktop {
 public:
  // `dialog_answer`: its first line is the chosen path; a missing or empty file is a cancel.
  // `opened`: every request is appended as "open_url <address>" or "open <path>".
  ScriptedDesktop(std::optional<std::filesystem::path> dialog_answer,
                  std::optional<std::filesystem::path> opened);
  // Says so on standard error: the shell that owns it must never be destroyed once its window
  // has run, as threads that are not waited for may still be using it.
  ~ScriptedDesktop() override;

  void OpenFileDialog(shell::OpenDialogRequest request,
                      std::function<void(std::vector<std::string>)> done) override;
  tl::expected<void, std::string> OpenUrl(const std::string& url) override;
  tl::expected<void, std::string> OpenWithSystem(const std::string& path_or_url) override;

 private:
  tl::expected<void, std::string> Record(std::string_view what, const std::string& target);
  std::optional<std::filesystem::path> dialog_answer_;
  std::optional<std::filesystem::path> opened_;
};

// Presents the ttys listed in a file, one per line, as USB beltpacks of the maker. The file is
// read at every enumeration, so a test takes a beltpack off the list by rewriting it.
class ListedBeltpacks : public serial::PortEnumerator {
 public:
  explicit ListedBeltpacks(std::filesystem::path list);
  tl::expected<std::vector<serial::SerialPortInfo>, SerialError> AvailablePorts() override;

 private:
  std::filesystem::path list_;
};

}  // namespace kvu::test
