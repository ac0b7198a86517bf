#include "platform/shell/page_bridge.h"

#include <QMetaObject>
#include <QThread>

#include "platform/shell/core/bridge_message.h"
#include "platform/shell/qt_text.h"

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
  const std::lock_guard progress_lock(progress_->mutex);
  progress_->detached = false;
}

void PageSender::Detach() {
  const std::lock_guard lock(mutex_);
  bridge_ = nullptr;
  const std::lock_guard progress_lock(progress_->mutex);
  progress_->detached = true;
  progress_->sent.notify_all();
}

void PageSender::Send(std::string text) {
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!bridge_) return;
    {
      const std::lock_guard progress_lock(progress_->mutex);
      ticket = ++progress_->queued;
    }
    // Queued even on the bridge's own thread, so an answer never overtakes the call it
    // answers. Queued sends run in the order they were queued in, so the count of those done
    // tells each waiter whether its own has gone.
    QMetaObject::invokeMethod(
        bridge_.data(),
        [bridge = bridge_, progress = progress_, text = Text(text)] {
          if (bridge) emit bridge->message(text);
          const std::lock_guard progress_lock(progress->mutex);
          ++progress->done;
          progress->sent.notify_all();
        },
        Qt::QueuedConnection);
    if (QThread::currentThread() == bridge_->thread()) return;
  }
  text = {};
  std::unique_lock progress_lock(progress_->mutex);
  progress_->sent.wait(progress_lock,
                       [&] { return progress_->detached || progress_->done >= ticket; });
}

}  // namespace kvu::shell
