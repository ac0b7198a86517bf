#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/serial/serial_port.h"

namespace kvu::test {

enum class PortOp { Open, Discard, SetDtr, SetTimeout, Read, Write, Flush };

std::string_view OpName(PortOp op);

// A write that takes no byte and reports 0, so that WriteAll fails with WriteZero.
struct AcceptNothing {};

// Makes the `call`-th call of `op` fail once with `failure`, without reaching the real port.
// Calls are counted over every port that one FaultyPorts opened, in the order they happen.
// `failure` is a SerialError for Open, Discard, SetDtr and SetTimeout, an IoError for Read
// and Flush, and an IoError or AcceptNothing for Write.
struct PortFault {
  PortOp op;
  int call = 1;
  std::variant<SerialError, IoError, AcceptNothing> failure;
  // For Discard: count only the discards of this buffer.
  std::optional<serial::Buffer> buffer = std::nullopt;
};

// A port layer over another (usually SystemPorts()) that injects the given faults and records
// every call made through it. Ports it opens may outlive it; it is safe to use from several
// threads at once.
class FaultyPorts final : public serial::PortOpener {
 public:
  // Throws std::invalid_argument for a fault whose failure does not fit its operation.
  explicit FaultyPorts(serial::PortOpener& inner, std::vector<PortFault> faults = {});
  ~FaultyPorts() override;

  tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> Open(
      std::string_view name, const serial::PortSettings& settings,
      serial::Milliseconds timeout) override;

  // The operation names of every call so far, failed ones included, in order.
  std::vector<std::string> Calls() const;

  // Counters and the call record, shared with the ports it opened.
  struct State;

 private:
  serial::PortOpener& inner_;
  std::shared_ptr<State> state_;
};

}  // namespace kvu::test
