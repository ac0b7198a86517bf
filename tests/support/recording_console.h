#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"

namespace kvu::test {

// Keeps every piece written to it, for tests and the bench to read as values. Thread-safe.
class RecordingConsole final : public Console {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    pieces_.emplace_back(text);
  }
  std::vector<std::string> Pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  // Everything written, in order.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& piece : pieces_) all += piece;
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;
};

}  // namespace kvu::test
