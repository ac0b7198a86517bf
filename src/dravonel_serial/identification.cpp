#include "dravonel_serial/identification.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kvu {

namespace {

// A chunk that ends inside a character is refused too: the reply is checked read by read.
bool IsValidUtf8(std::span<const std::uint8_t> chunk) {
  const auto length = static_cast<std::int32_t>(chunk.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(chunk.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

const icu::RegexPattern* IdPattern() {
  // Immutable once built, so one pattern serves every thread; each call makes its own matcher.
  static const std::unique_ptr<const icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<const icu::RegexPattern> built(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("uniqueId=(\\d+)"), 0, parse_error, status));
    if (U_FAILURE(status)) built.reset();
    return built;
  }();
  return pattern.get();
}

enum class ReplyEnd { Silence, Failed };

// Reads the reply until one full timeout of silence. Anything else ends the probe: a read
// failing otherwise, a chunk that is not UTF-8 by itself, or the overall bounds.
ReplyEnd CollectReply(serial::SerialPort& port, const LinkTimeouts& timeouts, std::string& reply) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeouts.probe_phase_limit;
  std::array<std::uint8_t, ReadBufferSize> buffer;
  for (;;) {
    auto count = port.Read(buffer);
    if (!count) {
      return count.error().kind() == IoErrorKind::TimedOut ? ReplyEnd::Silence : ReplyEnd::Failed;
    }
    const auto chunk = std::span<const std::uint8_t>(buffer).first(*count);
    if (!IsValidUtf8(chunk)) return ReplyEnd::Failed;
    reply.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (reply.size() >= timeouts.probe_reply_limit) return ReplyEnd::Failed;
    if (std::chrono::steady_clock::now() >= deadline) return ReplyEnd::Failed;
  }
}

std::optional<std::string> ProbeId(serial::SerialPort& port, const Link& link) {
  const LinkTimeouts& timeouts = link.timeouts;
  const auto woken = WakeCommandInterpreterUntil(
      port, std::chrono::steady_clock::now() + timeouts.probe_phase_limit);
  if (!woken || *woken == DrainEnd::Bound) return std::nullopt;

  if (auto sent = SendTextCommand(port, kBoardConfigListText, link.console); !sent) {
    if (sent.error().step == SendTextError::Step::Flush) (void)port.Discard(serial::Buffer::All);
    return std::nullopt;
  }

  std::string reply;
  if (CollectReply(port, timeouts, reply) != ReplyEnd::Silence) return std::nullopt;

  auto id = ExtractPmid(reply);
  if (!id) (void)port.Discard(serial::Buffer::All);
  return id;
}

}  // namespace

bool is_beltpack_port(const serial::SerialPortInfo& info) {
  if (info.port_type != serial::PortType::Usb) return false;
  const auto& usb = info.usb;
  return usb.vid == BeltpackVendorId && usb.pid == BeltpackProductId && usb.product &&
         usb.product->find(BeltpackProductText) != std::string::npos;
}

Port QueryPmid(const serial::SerialPortInfo& info, const Link& link) {
  const std::string& name = info.port_name;
  auto port = link.ports.Open(name, BeltpackPortSettings(), link.timeouts.probe);
  if (!port) return Port{name, name};
  // The port closes when `port` goes out of scope, whichever way the probe ended.
  auto id = ProbeId(**port, link);
  return Port{id ? std::move(*id) : name, name};
}

std::optional<std::string> ExtractPmid(std::string_view reply) {
  const icu::RegexPattern* pattern = IdPattern();
  // ICU indexes texts with 32-bit lengths; a reply is never near that (the probe bounds it).
  if (pattern == nullptr || reply.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(reply.data(), static_cast<std::int32_t>(reply.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString digits = matcher->group(1, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string id;
  digits.toUTF8String(id);
  return id;
}

}  // namespace kvu
