#include "dravonel_serial/identification.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dravonel_serial/text_mode.h"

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

// ICU's C API only: Windows' own ICU (icu.dll) has no C++ API.
struct RegexCloser {
  void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Compiled once and never changed or freed; every match runs on a clone of it, which ICU
// allows from any number of threads at once.
const URegularExpression* IdPattern() {
  static const URegularExpression* const kPattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* built = uregex_open(u"uniqueId=(\\d+)", -1, 0, nullptr, &status);
    return U_SUCCESS(status) ? built : nullptr;
  }();
  return kPattern;
}

constexpr std::string_view kIdKey = "uniqueId=";

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The leftmost key followed by at least one digit, and all the digits after it.
std::optional<std::string> ExtractAsciiPmid(std::string_view reply) {
  for (std::size_t key = reply.find(kIdKey); key != std::string_view::npos;
       key = reply.find(kIdKey, key + 1)) {
    const std::size_t first = key + kIdKey.size();
    std::size_t end = first;
    while (end < reply.size() && IsAsciiDigit(reply[end])) ++end;
    if (end > first) return std::string(reply.substr(first, end - first));
  }
  return std::nullopt;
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
      return count.error().Kind() == IoErrorKind::TimedOut ? ReplyEnd::Silence : ReplyEnd::Failed;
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
  // In ASCII the only decimal digits are 0 to 9, so an ASCII reply (what beltpacks send) is
  // matched without ICU's data, which a system may lack.
  if (IsAscii(reply)) return ExtractAsciiPmid(reply);
  const URegularExpression* pattern = IdPattern();
  if (pattern == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The reply is matched where it lies, as UTF-8, so the match's positions are byte offsets
  // into it.
  const std::unique_ptr<UText, TextCloser> text(
      utext_openUTF8(nullptr, reply.data(), static_cast<std::int64_t>(reply.size()), &status));
  const std::unique_ptr<URegularExpression, RegexCloser> matcher(uregex_clone(pattern, &status));
  uregex_setUText(matcher.get(), text.get(), &status);
  if (U_FAILURE(status) || !uregex_findNext(matcher.get(), &status) || U_FAILURE(status)) {
    return std::nullopt;
  }
  const std::int64_t start = uregex_start64(matcher.get(), 1, &status);
  const std::int64_t end = uregex_end64(matcher.get(), 1, &status);
  if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
  return std::string(
      reply.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace kvu
