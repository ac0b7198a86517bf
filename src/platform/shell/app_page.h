#pragma once

#include <QObject>
#include <QString>
#include <QWebEnginePage>

namespace kvu::shell {

// The scheme and host of a URL: "kelvantor://app", "http://localhost:1420".
QString OriginOf(const QUrl& url);

// A page that never leaves the application's origin: a dropped file, a link elsewhere or a
// script's navigation does not replace it, and it opens no other window, so a page from
// elsewhere never gets the bridge.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QString app_origin, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QString app_origin_;
};

// Swallows the zoom shortcuts (Ctrl with the wheel, +, - or 0) before the web view sees them.
class ZoomShortcutBlocker : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kvu::shell
