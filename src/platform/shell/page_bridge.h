#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

// Sends to the page from any thread by queueing onto the bridge's thread. A thread other than
// the bridge's waits until its message has gone out, so that workers cannot pile answers up in
// the window's queue faster than the window sends them: their calls stay counted as waiting,
// and the page's excess is refused. Once detached, sends are dropped and nobody waits, so
// answers that arrive while the window closes touch nothing.
class PageSender {
 public:
  void Attach(PageBridge* bridge);
  void Detach();
  void Send(std::string text);

 private:
  // Shared with the queued sends, which count themselves out as they go.
  struct Progress {
    std::mutex mutex;
    std::condition_variable sent;
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    bool detached = false;
  };

  std::mutex mutex_;
  QPointer<PageBridge> bridge_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

}  // namespace kvu::shell
