#include "platform/shell/app_page.h"

#include <QKeyEvent>
#include <QUrl>
#include <QWheelEvent>

namespace kvu::shell {

QString OriginOf(const QUrl& url) {
  QString origin = url.scheme() + QStringLiteral("://") + url.host();
  if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
  return origin;
}

AppPage::AppPage(QWebEngineProfile* profile, QString app_origin, QObject* parent)
    : QWebEnginePage(profile, parent), app_origin_(std::move(app_origin)) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return OriginOf(url) == app_origin_;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  return nullptr;
}

bool ZoomShortcutBlocker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
  } else if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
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
  return QObject::eventFilter(watched, event);
}

}  // namespace kvu::shell
