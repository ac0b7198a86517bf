#include "platform/shell/page_bridge.h"

#include <QMetaObject>

namespace kvu::shell {

PageBridge::PageBridge(Receiver receiver, QObject* parent)
    : QObject(parent), receiver_(std::move(receiver)) {}

void PageBridge::post(const QString& text) {
  receiver_(text);
}

void PageSender::Attach(PageBridge* bridge) {
  const std::lock_guard lock(mutex_);
  bridge_ = bridge;
}

void PageSender::Detach() {
  const std::lock_guard lock(mutex_);
  bridge_ = nullptr;
}

void PageSender::Send(std::string text) {
  const std::lock_guard lock(mutex_);
  if (!bridge_) return;
  // Queued even on the bridge's own thread, so an answer never overtakes the call it answers.
  QMetaObject::invokeMethod(
      bridge_.data(),
      [bridge = bridge_,
       text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
        if (bridge) emit bridge->message(text);
      },
      Qt::QueuedConnection);
}

}  // namespace kvu::shell
