#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvu::shell {

// The page's listeners by event name, each with the page that registered it. Ids are never
// given twice, not even after Clear. Thread-safe.
class EventListeners {
 public:
  struct Listener {
    std::uint64_t id;
    std::uint64_t page;
  };

  std::uint64_t Listen(const std::string& event, std::uint64_t page);
  // An id that is not listening to `event` changes nothing.
  void Unlisten(std::string_view event, std::int64_t id);
  std::vector<Listener> ListenersOf(std::string_view event) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

}  // namespace kvu::shell
