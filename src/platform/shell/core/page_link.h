#pragma once

// The way back to the page: one sender shared by the router and by every call still waiting
// for its answer, which may outlive the router (a task of the runtime, an open dialog).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "main/json.h"
#include "main/shell_interfaces.h"

namespace kvu::shell {

class PageLink {
 public:
  explicit PageLink(std::function<void(std::string)> send) : send_(std::move(send)) {}

  // The page now shown. Each reload makes a new one; messages meant for an earlier page are
  // dropped, so a late answer cannot resolve a call of the new page that has the same id.
  std::uint64_t Page() const;
  void NewPage();

  // Sends one message at a time, while the link is open and `page` is the page shown.
  void Send(const std::string& message, std::uint64_t page);
  // Nothing is sent once this returns.
  void Close();

 private:
  mutable std::mutex mutex_;
  std::function<void(std::string)> send_;
  std::uint64_t page_ = 0;
};

// Answers one call of `page` at most once. Destroyed unanswered, it answers with
// `unanswered_error`, so that no call of the page waits forever.
class PageResponder : public Responder {
 public:
  PageResponder(std::shared_ptr<PageLink> link, std::uint64_t page, Json id,
                std::string unanswered_error);
  ~PageResponder() override;
  PageResponder(const PageResponder&) = delete;
  PageResponder& operator=(const PageResponder&) = delete;

  void Resolve(const Json& value) override;
  void Reject(const std::string& error) override;

 private:
  bool Claim() { return !answered_.exchange(true); }

  std::shared_ptr<PageLink> link_;
  Json id_;
  std::uint64_t page_;
  std::string unanswered_error_;
  std::atomic<bool> answered_{false};
};

}  // namespace kvu::shell
