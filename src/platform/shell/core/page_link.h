#pragma once

// The way back to the page: one sender shared by the router and by every call still waiting
// for its answer, which may outlive the router (a task of the runtime, an open dialog).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "main/json.h"
#include "main/shell_interfaces.h"

namespace kvu::shell {

// The most calls of one page that may wait for their answers at once; the page's own polls
// (eight beltpacks every 500 ms, the port list every second, its log records) keep a few
// dozen waiting at most, even behind a slow port probe.
inline constexpr std::size_t kMaxCallsInFlight = 1024;

class PageLink {
 public:
  explicit PageLink(std::function<void(std::string)> send)
      : send_(std::make_shared<const std::function<void(std::string)>>(std::move(send))) {}

  // The page now shown. Each reload makes a new one; messages meant for an earlier page are
  // dropped, so a late answer cannot resolve a call of the new page that has the same id.
  std::uint64_t Page() const;
  void NewPage();

  // Counts a new call of `page` as waiting for its answer: false, and not counted, when the
  // page already has kMaxCallsInFlight calls waiting. Ended counts it out once it is answered.
  bool BeginCall(std::uint64_t page);
  void EndCall(std::uint64_t page);

  // Sends a message while the link is open and `page` is the page shown. Several threads may
  // be sending at once; the sender given to the link puts them in order.
  void Send(std::string message, std::uint64_t page);
  // No send that begins after this returns sends anything.
  void Close();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void(std::string)>> send_;
  std::uint64_t page_ = 0;
  std::size_t in_flight_ = 0;  // calls of page_ not yet answered
};

// Answers one call of `page` at most once. Destroyed unanswered, it answers with
// `unanswered_error`, so that no call of the page waits forever. It counts as one of the
// page's calls in flight (PageLink::BeginCall, which its maker calls) until it answers.
class PageResponder : public Responder {
 public:
  PageResponder(std::shared_ptr<PageLink> link, std::uint64_t page, Json id,
                std::string unanswered_error);
  ~PageResponder() override;
  PageResponder(const PageResponder&) = delete;
  PageResponder& operator=(const PageResponder&) = delete;

  void Resolve(const Json& value) override;
  void Reject(const std::string& error) override;
  // Resolves with a value already written as JSON text, which may be large.
  void ResolveJsonText(std::string value_json);

 private:
  bool Claim();

  std::shared_ptr<PageLink> link_;
  Json id_;
  std::uint64_t page_;
  std::string unanswered_error_;
  std::atomic<bool> answered_{false};
};

}  // namespace kvu::shell
