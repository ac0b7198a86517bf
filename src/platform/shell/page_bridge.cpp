#include "platform/shell/page_bridge.h"

#include <QMetaObject>

#include "platform/shell/core/bridge_message.h"

namespace kvu::shell {

PageBridge::PageBridge(Receiver receiver, QObject* parent)
    : QObject(parent), receiver_(std::move(receiver)) {}

void PageBridge::post(const QString& text) {
  // A text longer than a message may be is refused by the router on its length and the id at
  // its start; the rest is not worth converting. A UTF-16 unit is one UTF-8 byte or more, so
  // what is handed on is still too long.
  constexpr auto kKept = static_cast<qsizetype>(kMaxMessageBytes) + 1;
  if (text.size() > kKept) {
    receiver_(text.left(kKept));
    return;
  }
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
