#include "platform/shell/app_page.h"

#include <QKeyEvent>
#include <QUrl>
#include <QWebEngineUrlRequestInfo>
#include <QWheelEvent>

namespace kvu::shell {

QString OriginOf(const QUrl& url) {
  // A URL with no host gives an empty text, which IsAppOrigin never counts as a match.
  if (!url.isValid() || url.host().isEmpty()) return {};
  QString origin = url.scheme() + QStringLiteral("://") + url.host();
  if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
  return origin;
}

bool IsAppOrigin(const QUrl& url, const QString& app_origin) {
  QUrl seen = url;
  if (seen.scheme() == QLatin1String("ws")) seen.setScheme(QStringLiteral("http"));
  if (seen.scheme() == QLatin1String("wss")) seen.setScheme(QStringLiteral("https"));
  const QString origin = OriginOf(seen);
  return !origin.isEmpty() && origin == app_origin;
}

AppPage::AppPage(QWebEngineProfile* profile, QString app_origin, QUrl start_page, QObject* parent)
    : QWebEnginePage(profile, parent),
      app_origin_(std::move(app_origin)),
      start_page_(std::move(start_page)) {
  // The engine commits about:blank without asking acceptNavigationRequest; such a document
  // is replaced by the start page at once.
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    // Runs on every address change, including commits that acceptNavigationRequest never saw.
    if (!IsAppOrigin(url, app_origin_)) load(start_page_);
  });
}

// The navigation type and the main-frame flag are ignored, so frames are held to the same rule as
// the top document.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return IsAppOrigin(url, app_origin_);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // Returning no page refuses the window, so window.open and links that target a new window open
  // nothing.
  return nullptr;
}

AppOriginGuard::AppOriginGuard(QString app_origin, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), app_origin_(std::move(app_origin)) {}

void AppOriginGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (!IsAppOrigin(info.requestUrl(), app_origin_)) info.block(true);
}

bool ZoomShortcutBlocker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    // Returning true consumes the event, so the view never receives it.
    if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
  } else if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // ShortcutOverride is filtered as well as KeyPress so that the view's own shortcut handling
    // never sees these keys.
    if (key->modifiers() & Qt::ControlModifier) {
      switch (key->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Minus:
        case Qt::Key_Equal:
        case Qt::Key_0:
          return true;
        default:
          break;
      }
    }
  }
  // Every other event goes on to the base filter.
  return QObject::eventFilter(watched, event);
}

}  // namespace kvu::shell
