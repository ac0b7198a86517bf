#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kvu {

// A reference-counted handle to a lock-guarded map. Every call takes the lock for one
// lookup or one update and releases it before returning, so no caller can hold it across
// I/O or hold two maps' locks at once.
template <typename Key, typename Value>
class SharedMap {
 public:
  SharedMap() : inner_(std::make_shared<Inner>()) {}

  std::optional<Value> Get(const Key& key) const {
    return Get(key, [] {});
  }

  // As Get, but runs on_missing while the lock is still held when the key has no entry.
  template <typename OnMissing>
  std::optional<Value> Get(const Key& key, OnMissing&& on_missing) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->map.find(key);
    if (it == inner_->map.end()) {
      on_missing();
      return std::nullopt;
    }
    return it->second;
  }

  void Set(const Key& key, Value value) const {
    std::lock_guard lock(inner_->mutex);
    inner_->map.insert_or_assign(key, std::move(value));
  }

  // Replaces the value only when the key has an entry; tells whether it had.
  bool SetIfPresent(const Key& key, Value value) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->map.find(key);
    if (it == inner_->map.end()) return false;
    it->second = std::move(value);
    return true;
  }

  std::map<Key, Value> Snapshot() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->map;
  }

 private:
  struct Inner {
    mutable std::mutex mutex;
    std::map<Key, Value> map;
  };
  std::shared_ptr<Inner> inner_;
};

// Port name to the last percentage the beltpack reported.
using ProgressMap = SharedMap<std::string, std::uint8_t>;
// Port name to a stop request.
using StopFlags = SharedMap<std::string, bool>;

}  // namespace kvu
