/*
 * Fakes for the service's surroundings, each guarded by its own mutex so tests can read while
 * workers write. FixedPortList hands back whatever the test last set, or a set failure, and counts
 * every query. RecordingEmitter keeps each event, runs an optional hook and then reports a failure
 * if one is set. ThreadRuntime joins all spawned threads when it is destroyed. AnswerBox keeps
 * only the first answer but counts them all. LogCapture installs a logger whose sink stores
 * formatted lines, and counts or waits on the text after "] ".
 */
#include "support/service_fakes.h"

#include <spdlog/sinks/base_sink.h>

#include "dravonel_serial/identification.h"

namespace kvu::test {

// The vendor and product ids and the product text come from the identification header, which is
// what makes is_beltpack_port accept the entry; only the name and serial number vary.
serial::SerialPortInfo BeltpackEntry(const std::string& port_name,
                                     std::optional<std::string> serial_number) {
  serial::SerialPortInfo info;
  info.port_name = port_name;
  info.port_type = serial::PortType::Usb;
  info.usb.vid = BeltpackVendorId;
  info.usb.pid = BeltpackProductId;
  info.usb.serial_number = std::move(serial_number);
  info.usb.manufacturer = "Kelvantor";
  info.usb.product = std::string(BeltpackProductText);
  return info;
}

// Only the name is set, so the port type and USB fields keep their defaults.
serial::SerialPortInfo OtherEntry(const std::string& port_name) {
  serial::SerialPortInfo info;
  info.port_name = port_name;
  return info;
}

void FixedPortList::Set(std::vector<serial::SerialPortInfo> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  // A failure set by FailWith lasts until this call clears it.
  failure_.reset();
}

void FixedPortList::FailWith(SerialError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

tl::expected<std::vector<serial::SerialPortInfo>, SerialError> FixedPortList::AvailablePorts() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed queries are counted too.
  ++calls_;
  if (failure_) return tl::make_unexpected(*failure_);
  return entries_;
}

unsigned FixedPortList::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingEmitter::FailWith(std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void RecordingEmitter::OnEmit(std::function<void(const EmittedEvent&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

tl::expected<void, std::string> RecordingEmitter::Emit(std::string_view event,
                                                       std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  // The event is stored and waiters are woken before a set failure is reported, so a failing Emit
  // still shows up in Events.
  events_.push_back({std::string(event), std::string(payload_json)});
  // The hook runs under mutex_, so it must not call Events, FailWith or OnEmit on this emitter.
  if (hook_) hook_(events_.back());
  changed_.notify_all();
  if (failure_) return tl::make_unexpected(*failure_);
  return {};
}

bool RecordingEmitter::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<EmittedEvent> RecordingEmitter::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ThreadRuntime::~ThreadRuntime() {
  // The threads are moved out under the lock and joined outside it, so a task still running can
  // lock mutex_ without deadlocking the join.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void ThreadRuntime::Spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(task));
}

unsigned ThreadRuntime::Spawned() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

class BoxResponder : public Responder {
 public:
  explicit BoxResponder(AnswerBox& box) : box_(box) {}
  void Resolve(const Json& value) override { box_.Record(true, value, {}); }
  void Reject(const std::string& error) override { box_.Record(false, nullptr, error); }

 private:
  AnswerBox& box_;
};

std::unique_ptr<Responder> AnswerBox::MakeResponder() {
  return std::make_unique<BoxResponder>(*this);
}

void AnswerBox::Record(bool resolved, Json value, std::string error) {
  std::lock_guard lock(mutex_);
  // Post-increment: only the first answer fills the fields; later ones just raise the count, so
  // Resolve then Reject leaves resolved true with answers 2.
  if (answer_.answers++ == 0) {
    answer_.resolved = resolved;
    answer_.value = std::move(value);
    answer_.error = std::move(error);
    answer_.thread = std::this_thread::get_id();
  }
  changed_.notify_all();
}

std::optional<Answer> AnswerBox::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The copy returned carries the answer count at wake-up time, which may grow afterwards.
  if (!changed_.wait_for(lock, timeout, [&] { return answer_.answers > 0; })) return std::nullopt;
  return answer_;
}

Answer AnswerBox::Peek() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    // This is base_sink's own mutex, which spdlog holds while calling sink_it_, so reads never see
    // a half-added line.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    // Drops the line feed the formatter appends, so stored lines compare without it.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines_.push_back(std::move(text));
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable_any changed_;
};

namespace {

// Takes the text after the first "] " only: "[info] ready" gives "ready". A line without "] " is
// used whole.
std::string MessageOf(const std::string& line) {
  auto at = line.find("] ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

using MessageTest = std::function<bool(const std::string&)>;

MessageTest Equals(std::string_view message) {
  return [message = std::string(message)](const std::string& m) { return m == message; };
}

MessageTest StartsWith(std::string_view prefix) {
  return [prefix = std::string(prefix)](const std::string& m) { return m.starts_with(prefix); };
}

std::size_t CountIn(const std::vector<std::string>& lines, const MessageTest& test) {
  std::size_t n = 0;
  // Each match adds the bool as 0 or 1.
  for (const auto& line : lines) n += test(MessageOf(line));
  return n;
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // The new logger replaces whatever was installed, and its only sink is this capture.
  log::Install(
      std::make_shared<log::Logger>(std::vector<spdlog::sink_ptr>{sink_}, log::Level::Info));
}

LogCapture::~LogCapture() {
  // Installs null rather than restoring an earlier logger.
  log::Install(nullptr);
}

std::vector<std::string> LogCapture::Lines() const {
  return sink_->Lines();
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (const auto& line : sink_->Lines()) messages.push_back(MessageOf(line));
  return messages;
}

std::size_t LogCapture::Count(std::string_view message) const {
  return CountIn(sink_->Lines(), Equals(message));
}

std::size_t LogCapture::CountStartingWith(std::string_view prefix) const {
  return CountIn(sink_->Lines(), StartsWith(prefix));
}

bool LogCapture::WaitFor(std::string_view message, std::chrono::milliseconds timeout,
                         std::size_t count) const {
  return sink_->WaitUntil(
      [&](const std::vector<std::string>& lines) {
        // The predicate rescans every line on each wake-up, so messages logged before the call
        // count toward `count`.
        return CountIn(lines, Equals(message)) >= count;
      },
      timeout);
}

bool LogCapture::WaitForStartingWith(std::string_view prefix, std::chrono::milliseconds timeout,
                                     std::size_t count) const {
  return sink_->WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return CountIn(lines, StartsWith(prefix)) >= count;
      },
      timeout);
}

}  // namespace kvu::test
