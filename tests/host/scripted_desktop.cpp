/*
 * Provides a desktop and a port list for the test host, both driven by plain files that are
 * re-read on every call through Lines. The dialog's answer is the first line of one file. Dialog
 * requests, URLs and paths to open are appended to another file when one is given, and the port
 * list is read from a third at each enumeration.
 */
#include "scripted_desktop.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "support/service_fakes.h"

namespace kvu::test {
namespace {

// Strips a trailing CR so files with CRLF line endings work, and skips empty lines. A missing file
// gives an empty list, since the stream simply fails.
std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

ScriptedDesktop::ScriptedDesktop(std::optional<std::filesystem::path> dialog_answer,
                                 std::optional<std::filesystem::path> opened)
    : dialog_answer_(std::move(dialog_answer)), opened_(std::move(opened)) {}

ScriptedDesktop::~ScriptedDesktop() {
  std::fputs("kvu_test_host: the desktop was destroyed\n", stderr);
}

void ScriptedDesktop::OpenFileDialog(shell::OpenDialogRequest request,
                                     std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> chosen;
  // Only the first non-empty line counts. No line leaves `chosen` empty, which the page sees as a
  // cancel.
  if (dialog_answer_) {
    std::vector<std::string> lines = Lines(*dialog_answer_);
    if (!lines.empty()) chosen.push_back(lines.front());
  }
  // What the page asked for is written down as well, so a test can check the filter.
  std::string filters;
  // For example, a filter "Upgrade" with extension "bxf" on a single-file dialog is recorded as
  // "Upgrade: bxf; single".
  for (const shell::FileFilter& filter : request.filters) {
    filters += filter.name + ":";
    for (const std::string& extension : filter.extensions) filters += " " + extension;
    filters += ";";
  }
  (void)Record("dialog", filters + (request.multiple ? " multiple" : " single"));
  done(std::move(chosen));
}

tl::expected<void, std::string> ScriptedDesktop::OpenUrl(const std::string& url) {
  return Record("open_url", url);
}

tl::expected<void, std::string> ScriptedDesktop::OpenWithSystem(const std::string& path_or_url) {
  return Record("open", path_or_url);
}

tl::expected<void, std::string> ScriptedDesktop::Record(std::string_view what,
                                                        const std::string& target) {
  // Without a record file, every request succeeds and nothing is written.
  if (!opened_) return {};
  // Appends, so lines from earlier calls are kept.
  std::ofstream out(*opened_, std::ios::app);
  out << what << ' ' << target << '\n';
  // A failed open or write reaches the page as the error of OpenUrl or OpenWithSystem.
  if (!out) return tl::make_unexpected("cannot record to " + opened_->string());
  return {};
}

ListedBeltpacks::ListedBeltpacks(std::filesystem::path list) : list_(std::move(list)) {}

tl::expected<std::vector<serial::SerialPortInfo>, SerialError> ListedBeltpacks::AvailablePorts() {
  std::vector<serial::SerialPortInfo> entries;
  for (const std::string& tty : Lines(list_)) entries.push_back(BeltpackEntry(tty));
  return entries;
}

}  // namespace kvu::test
