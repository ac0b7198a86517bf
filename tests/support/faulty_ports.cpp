/*
 * Wraps another port opener so that tests can make chosen port calls fail. The FaultyPorts
 * constructor checks each PortFault against its operation, then shares one State with every
 * FaultyPort it opens. As a result, call counts and the call log span all those ports and outlive
 * the opener. Each operation first passes through State::Enter, which logs the operation's name
 * and may return a failure. The port turns that failure into its own return value without calling
 * the inner port; otherwise it forwards the call.
 */
#include "support/faulty_ports.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace kvu::test {

std::string_view OpName(PortOp op) {
  switch (op) {
    case PortOp::Open:
      return "Open";
    case PortOp::Discard:
      return "Discard";
    case PortOp::SetDtr:
      return "SetDtr";
    case PortOp::SetTimeout:
      return "SetTimeout";
    case PortOp::Read:
      return "Read";
    case PortOp::Write:
      return "Write";
    case PortOp::Flush:
      return "Flush";
  }
  return "?";
}

using Failure = std::variant<SerialError, IoError, AcceptNothing>;

struct FaultyPorts::State {
  struct Armed {
    PortFault fault;
    int seen = 0;
  };

  // Records the call and gives the failure it is to end with, if any.
  std::optional<Failure> Enter(PortOp op, std::optional<serial::Buffer> buffer = std::nullopt) {
    // One lock guards both the counters and the call log, so calls from several threads are
    // numbered and logged in a single order.
    std::lock_guard lock(mutex);
    calls.emplace_back(OpName(op));
    std::optional<Failure> failure;
    for (auto& armed : faults) {
      // A fault with a buffer counts only Discards of that buffer; every other operation passes
      // nullopt, so such a fault never matches those.
      if (armed.fault.op != op || (armed.fault.buffer && armed.fault.buffer != buffer)) continue;
      // Every matching fault's counter advances on each matching call, even after another fault
      // has fired. Faults on Read calls 2 and 3 fire on the second and third Reads; if two fire on
      // the same call, the first in list order wins.
      if (++armed.seen == armed.fault.call && !failure) failure = armed.fault.failure;
    }
    return failure;
  }

  std::mutex mutex;
  std::vector<Armed> faults;
  std::vector<std::string> calls;
};

namespace {

// Keeps each operation's failure to the alternative that its wrapper later takes with std::get. A
// misfit is then rejected at construction instead of throwing bad_variant_access during a test.
bool Fits(const PortFault& fault) {
  switch (fault.op) {
    case PortOp::Open:
    case PortOp::Discard:
    case PortOp::SetDtr:
    case PortOp::SetTimeout:
      return std::holds_alternative<SerialError>(fault.failure);
    case PortOp::Read:
    case PortOp::Flush:
      return std::holds_alternative<IoError>(fault.failure);
    case PortOp::Write:
      return !std::holds_alternative<SerialError>(fault.failure);
  }
  return false;
}

class FaultyPort final : public serial::SerialPort {
 public:
  FaultyPort(std::shared_ptr<FaultyPorts::State> state, std::unique_ptr<serial::SerialPort> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}

  tl::expected<void, SerialError> Discard(serial::Buffer which) override {
    // Discard passes its buffer so that buffer-filtered faults can match it.
    if (auto f = state_->Enter(PortOp::Discard, which)) return Fail(*f);
    return inner_->Discard(which);
  }
  tl::expected<void, SerialError> SetDtr(bool level) override {
    if (auto f = state_->Enter(PortOp::SetDtr)) return Fail(*f);
    return inner_->SetDtr(level);
  }
  tl::expected<void, SerialError> SetTimeout(serial::Milliseconds timeout) override {
    if (auto f = state_->Enter(PortOp::SetTimeout)) return Fail(*f);
    return inner_->SetTimeout(timeout);
  }
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    if (auto f = state_->Enter(PortOp::Read)) return tl::unexpected(std::get<IoError>(*f));
    return inner_->Read(buffer);
  }
  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override {
    if (auto f = state_->Enter(PortOp::Write)) {
      // AcceptNothing reports success with zero bytes taken instead of an error.
      if (std::holds_alternative<AcceptNothing>(*f)) return 0;
      return tl::unexpected(std::get<IoError>(*f));
    }
    return inner_->Write(bytes);
  }
  tl::expected<void, IoError> Flush() override {
    if (auto f = state_->Enter(PortOp::Flush)) return tl::unexpected(std::get<IoError>(*f));
    return inner_->Flush();
  }

 private:
  // Only called for Discard, SetDtr and SetTimeout, whose failures Fits has limited to
  // SerialError.
  static tl::unexpected<SerialError> Fail(const Failure& f) {
    return tl::unexpected(std::get<SerialError>(f));
  }

  std::shared_ptr<FaultyPorts::State> state_;
  std::unique_ptr<serial::SerialPort> inner_;
};

}  // namespace

// Faults are checked in order; the first misfit throws before any port can be opened.
FaultyPorts::FaultyPorts(serial::PortOpener& inner, std::vector<PortFault> faults)
    : inner_(inner), state_(std::make_shared<State>()) {
  for (auto& fault : faults) {
    if (!Fits(fault)) {
      throw std::invalid_argument("fault's failure does not fit " + std::string(OpName(fault.op)));
    }
    state_->faults.push_back({std::move(fault)});
  }
}

FaultyPorts::~FaultyPorts() = default;

tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> FaultyPorts::Open(
    std::string_view name, const serial::PortSettings& settings, serial::Milliseconds timeout) {
  // An injected Open failure never reaches the inner opener, and no port is made.
  if (auto f = state_->Enter(PortOp::Open)) return tl::unexpected(std::get<SerialError>(*f));
  auto port = inner_.Open(name, settings, timeout);
  if (!port) return tl::unexpected(port.error());
  // Only a successful inner open is wrapped, and the wrapper takes ownership of the inner port.
  return std::make_unique<FaultyPort>(state_, std::move(*port));
}

// Returns a copy taken under the lock, so it can be read while ports are still in use.
std::vector<std::string> FaultyPorts::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace kvu::test
