/*
 * Shows the platform's file dialog and hands paths and addresses to the desktop's handlers through
 * Qt. OpenFileDialog returns at once, and `done` gets the chosen paths when the dialog finishes.
 * Both opening methods build a strict-mode QUrl and share one check, which reports an invalid
 * address or a failed hand-off as text naming what was asked for.
 */
#include "platform/shell/qt_desktop.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QStringList>
#include <QUrl>

#include "platform/shell/qt_text.h"

namespace kvu::shell {
namespace {

// "QUOVIX Beltpack Firmware (*.bxf)"
QStringList NameFilters(const std::vector<FileFilter>& filters) {
  QStringList names;
  for (const FileFilter& filter : filters) {
    QStringList patterns;
    // Each extension becomes a pattern, so {"bxf", "bin"} gives "*.bxf *.bin".
    for (const std::string& extension : filter.extensions) patterns << "*." + Text(extension);
    names << Text(filter.name) + " (" + patterns.join(' ') + ")";
  }
  return names;
}

tl::expected<void, std::string> Open(const QUrl& url, const std::string& what) {
  if (!url.isValid()) return tl::make_unexpected("not a valid address: " + what);
  // The desktop's URL handler gets the address as one argument; no shell sees it.
  if (!QDesktopServices::openUrl(url)) return tl::make_unexpected("no program opened " + what);
  return {};
}

}  // namespace

void QtDesktop::OpenFileDialog(OpenDialogRequest request,
                               std::function<void(std::vector<std::string>)> done) {
  auto* dialog = new QFileDialog(window_, request.title ? Text(*request.title) : QString());
  // The dialog frees itself once it is closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (request.directory) {
    // A directory request takes precedence over `multiple`.
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!request.filters.empty()) dialog->setNameFilters(NameFilters(request.filters));
  if (request.default_path) dialog->setDirectory(Text(*request.default_path));
  // Not exec(): a dialog run inside the bridge call would stall the web engine.
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, done = std::move(done)](int result) {
                     std::vector<std::string> chosen;
                     // A cancelled dialog yields an empty list, and `done` is still called once
                     // for each finish.
                     if (result == QDialog::Accepted) {
                       for (const QString& file : dialog->selectedFiles())
                         chosen.push_back(file.toStdString());
                     }
                     done(std::move(chosen));
                   });
  dialog->open();
}

tl::expected<void, std::string> QtDesktop::OpenUrl(const std::string& url) {
  return Open(QUrl(Text(url), QUrl::StrictMode), url);
}

tl::expected<void, std::string> QtDesktop::OpenWithSystem(const std::string& path_or_url) {
  const QUrl url(Text(path_or_url), QUrl::StrictMode);
  // Text with no scheme, such as "/home/u/a.bxf", is taken as a local path and made a file
  // address; text with a scheme is opened as given.
  return Open(url.scheme().isEmpty() ? QUrl::fromLocalFile(Text(path_or_url)) : url, path_or_url);
}

}  // namespace kvu::shell
