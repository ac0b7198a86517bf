#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kvu {

// Where diagnostic text goes: the link's lines and dumps, and the log's copy for standard
// output. A write takes one piece (a line, or a whole dump) and never blocks or fails the
// caller, so a caller may write while it holds a lock of its own.
class Console {
 public:
  virtual ~Console() = default;
  virtual void Write(std::string_view text) = 0;
};

// A console on a file descriptor that one writer thread of its own empties. Callers only
// queue; a piece that does not fit in the queue is dropped and counted, so a descriptor that
// is not being read (a pipe nobody drains) costs the callers nothing. The descriptor's flags
// are left as they are: a parent process shares them. The descriptor is not owned.
class QueuedConsole final : public Console {
 public:
  // Called on the writer thread, never on a caller's, with what was lost and why.
  using LossReport = std::function<void(std::string_view why)>;
  static constexpr std::size_t kDefaultQueueBytes = std::size_t{1} << 20;

  explicit QueuedConsole(int fd, std::size_t queue_bytes = kDefaultQueueBytes,
                         LossReport report = {});
  // Writes what is queued, then ends the writer; waits for a write in progress to end.
  ~QueuedConsole() override;
  QueuedConsole(const QueuedConsole&) = delete;
  QueuedConsole& operator=(const QueuedConsole&) = delete;

  void Write(std::string_view text) override;

  // Pieces lost: dropped because the queue was full, or refused by the descriptor.
  std::uint64_t Lost() const;
  // Waits until everything queued has been written, or the timeout passes; gives whether it
  // has.
  bool Drain(std::chrono::milliseconds timeout) const;

 private:
  void Run();
  void WritePiece(const std::string& piece);

  const int fd_;
  const std::size_t queue_bytes_;
  const LossReport report_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  mutable std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t lost_ = 0;
  std::uint64_t dropped_unreported_ = 0;

  std::thread writer_;
};

// The process's standard output. Losses are reported on standard error by the writer thread.
// Never destroyed; at exit what is queued gets a short while to be written.
QueuedConsole& StandardOutput();

}  // namespace kvu
