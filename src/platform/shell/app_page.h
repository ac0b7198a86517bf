#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

namespace kvu::shell {

// The scheme and host of a URL: "kelvantor://app", "http://localhost:1420". A URL without a
// host (about:, data:, blob:, javascript:) has no origin of its own and gives an empty text.
QString OriginOf(const QUrl& url);

// Whether `url` is inside `app_origin`: the same scheme, host and port. A web socket counts as
// its http or https counterpart, so a development server may keep its reload socket.
bool IsAppOrigin(const QUrl& url, const QString& app_origin);

// A page that never leaves the application's origin: a dropped file, a link elsewhere, a
// script's navigation or a frame of another source does not load, a document of another
// address gives way to `start_page`, and it opens no other window, so a page from elsewhere
// never gets the bridge.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QString app_origin, QUrl start_page,
          QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QString app_origin_;
  QUrl start_page_;
};

// Blocks every request of the profile's pages that leaves the application's origin: file:
// addresses, local and remote servers. The settings keep most of them from starting; this
// catches what they do not cover (requests to servers on the local machine).
class AppOriginGuard : public QWebEngineUrlRequestInterceptor {
 public:
  AppOriginGuard(QString app_origin, QObject* parent = nullptr);
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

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
