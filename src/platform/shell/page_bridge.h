#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <mutex>
#include <string>

namespace kvu::shell {

// The one object the page's channel sees. Messages from the page arrive on the window's
// thread; messages to the page leave from there too.
class PageBridge : public QObject {
  Q_OBJECT

 public:
  using Receiver = std::function<void(const QString& text)>;
  explicit PageBridge(Receiver receiver, QObject* parent = nullptr);

  void SetReceiver(Receiver receiver) { receiver_ = std::move(receiver); }

  // The page calls `post` and listens to `message` by these names.
  Q_INVOKABLE void post(const QString& text);  // NOLINT(readability-identifier-naming)

 signals:
  void message(const QString& text);  // NOLINT(readability-identifier-naming)

 private:
  Receiver receiver_;
};

// Sends to the page from any thread by queueing onto the bridge's thread. Once detached,
// sends are dropped, so answers that arrive while the window closes touch nothing.
class PageSender {
 public:
  void Attach(PageBridge* bridge);
  void Detach();
  void Send(std::string text);

 private:
  std::mutex mutex_;
  QPointer<PageBridge> bridge_;
};

}  // namespace kvu::shell
