#include "platform/shell/core/page_link.h"

#include "platform/shell/core/bridge_message.h"

namespace kvu::shell {

std::uint64_t PageLink::Page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void PageLink::NewPage() {
  std::lock_guard lock(mutex_);
  ++page_;
  in_flight_ = 0;
}

bool PageLink::BeginCall(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  if (page != page_) return true;  // answers to it are dropped anyway
  if (in_flight_ >= kMaxCallsInFlight) return false;
  ++in_flight_;
  return true;
}

void PageLink::EndCall(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  if (page == page_ && in_flight_ > 0) --in_flight_;
}

void PageLink::Send(std::string message, std::uint64_t page) {
  std::shared_ptr<const std::function<void(std::string)>> send;
  {
    std::lock_guard lock(mutex_);
    if (!send_ || page != page_) return;
    send = send_;
  }
  // Outside the lock: the sender may wait for the window to take the message, and the window
  // must meanwhile be able to take calls and refuse them.
  try {
    (*send)(std::move(message));
  } catch (...) {
    // The toolkit side could not take it; the page misses this one message.
  }
}

void PageLink::Close() {
  std::shared_ptr<const std::function<void(std::string)>> released;
  std::lock_guard lock(mutex_);
  released.swap(send_);
}

PageResponder::PageResponder(std::shared_ptr<PageLink> link, std::uint64_t page, Json id,
                             std::string unanswered_error)
    : link_(std::move(link)),
      id_(std::move(id)),
      page_(page),
      unanswered_error_(std::move(unanswered_error)) {}

PageResponder::~PageResponder() {
  if (Claim()) link_->Send(RejectedAnswer(id_, unanswered_error_), page_);
}

bool PageResponder::Claim() {
  if (answered_.exchange(true)) return false;
  link_->EndCall(page_);
  return true;
}

void PageResponder::Resolve(const Json& value) {
  if (Claim()) link_->Send(ResolvedAnswer(id_, value), page_);
}

void PageResponder::Reject(const std::string& error) {
  if (Claim()) link_->Send(RejectedAnswer(id_, error), page_);
}

void PageResponder::ResolveJsonText(std::string value_json) {
  if (Claim()) link_->Send(ResolvedAnswerText(id_, std::move(value_json)), page_);
}

}  // namespace kvu::shell
