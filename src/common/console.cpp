#include "common/console.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/io_error.h"
#include "common/unique_fd.h"

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace kvu {
namespace {

#ifdef _WIN32
void KeepBrokenPipesQuiet() {}
void ForgetBrokenPipe() {}
#else
// A reader that has gone away must cost this thread its write, not the process its life.
void KeepBrokenPipesQuiet() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}
// The signal of a refused write stays pending on this thread; take it off.
void ForgetBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
}
#endif

}  // namespace

QueuedConsole::QueuedConsole(int fd, std::size_t queue_bytes, LossReport report)
    : fd_(fd), queue_bytes_(queue_bytes), report_(std::move(report)) {
  writer_ = std::thread([this] { Run(); });
}

QueuedConsole::~QueuedConsole() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

void QueuedConsole::Write(std::string_view text) {
  if (text.empty()) return;
  try {
    std::unique_lock lock(mutex_);
    if (queued_bytes_ + text.size() > queue_bytes_) {
      ++lost_;
      ++dropped_unreported_;
      return;
    }
    queue_.emplace_back(text);
    queued_bytes_ += text.size();
  } catch (...) {
    // Out of memory: the piece is lost like one that did not fit.
    std::lock_guard lock(mutex_);
    ++lost_;
    ++dropped_unreported_;
    return;
  }
  work_.notify_one();
}

std::uint64_t QueuedConsole::Lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

bool QueuedConsole::Drain(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
}

void QueuedConsole::Run() {
  KeepBrokenPipesQuiet();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_unreported_ > 0; });
    if (queue_.empty() && dropped_unreported_ == 0) {
      if (stopping_) return;
      continue;
    }
    const std::uint64_t dropped = std::exchange(dropped_unreported_, 0);
    std::string piece;
    if (!queue_.empty()) {
      piece = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= piece.size();
    }
    writing_ = true;
    lock.unlock();
    if (dropped > 0 && report_) {
      report_(fmt::format("{} piece(s) dropped while the output was not taking them", dropped));
    }
    if (!piece.empty()) WritePiece(piece);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

void QueuedConsole::WritePiece(const std::string& piece) {
  std::size_t sent = 0;
  while (sent < piece.size()) {
    const long long took = WriteSome(fd_, piece.data() + sent, piece.size() - sent);
    if (took > 0) {
      sent += static_cast<std::size_t>(took);
      continue;
    }
    if (took < 0 && errno == EINTR) continue;
    const int failure = took < 0 ? errno : 0;
#ifdef EPIPE
    if (failure == EPIPE) ForgetBrokenPipe();
#endif
    {
      std::lock_guard lock(mutex_);
      ++lost_;
    }
    if (report_) report_(failure != 0 ? SystemMessage(failure) : "the output took no byte");
    return;
  }
}

QueuedConsole& StandardOutput() {
  // Never destroyed: threads that are never joined may print up to the very end.
  static QueuedConsole* const kConsole = [] {
    auto* made = new QueuedConsole(1, QueuedConsole::kDefaultQueueBytes, [](std::string_view why) {
      // Standard error is the last resort, so a failure to write there is ignored.
      const std::string report = fmt::format("A line was lost on standard output: {}\n", why);
      [[maybe_unused]] const long long written = WriteSome(2, report.data(), report.size());
    });
    // The last lines of a run reach a redirected output, unless nobody reads it.
    std::atexit([] { StandardOutput().Drain(std::chrono::milliseconds(250)); });
    return made;
  }();
  return *kConsole;
}

}  // namespace kvu
