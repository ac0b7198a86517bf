/*
 * Records, saves, loads and replays the calls a program makes on serial ports. RecordingPorts
 * wraps a real opener and appends each call to a shared log, with its arguments, its result and
 * its time since the opener was made. SaveSession writes that log as a header line and one text
 * line per call, and LoadSession parses it back. ReplayPorts then serves those calls in order
 * without a device: each call must match the next recorded one. The first call that does not match
 * latches a mismatch; after that every call fails, and Problems reports what went wrong.
 */
#include "support/port_session.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/text_words.h"

namespace kvu::test {
namespace {

using Clock = std::chrono::steady_clock;
using serial::Buffer;
using serial::DataBits;
using serial::FlowControl;
using serial::Parity;
using serial::PortSettings;
using serial::StopBits;
using Op = PortCall::Op;

// First word of a session's header line; the second word is kPortSessionVersion.
constexpr std::string_view kHeader = "kvu-port-session";

// --- Text form -----------------------------------------------------------------------------

constexpr std::array<std::pair<Op, std::string_view>, 8> kOpNames{{{Op::Open, "open"},
                                                                   {Op::Close, "close"},
                                                                   {Op::Discard, "discard"},
                                                                   {Op::SetDtr, "dtr"},
                                                                   {Op::SetTimeout, "timeout"},
                                                                   {Op::Read, "read"},
                                                                   {Op::Write, "write"},
                                                                   {Op::Flush, "flush"}}};

// Linear lookup in a name table; a value missing from the table gives "?", which ValueOf cannot
// read back.
template <typename Enum, std::size_t N>
std::string_view NameOf(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return "?";
}

// Reverse lookup with exact matching, so case matters: "Input" is not read as "input".
template <typename Enum, std::size_t N>
std::optional<Enum> ValueOf(const std::array<std::pair<Enum, std::string_view>, N>& names,
                            std::string_view name) {
  for (const auto& [known, known_name] : names) {
    if (known_name == name) return known;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<Buffer, std::string_view>, 3> kBufferNames{
    {{Buffer::Input, "input"}, {Buffer::Output, "output"}, {Buffer::All, "all"}}};
constexpr std::array<std::pair<DataBits, std::string_view>, 4> kDataBitNames{
    {{DataBits::Five, "5"}, {DataBits::Six, "6"}, {DataBits::Seven, "7"}, {DataBits::Eight, "8"}}};
constexpr std::array<std::pair<Parity, std::string_view>, 3> kParityNames{
    {{Parity::None, "none"}, {Parity::Odd, "odd"}, {Parity::Even, "even"}}};
constexpr std::array<std::pair<StopBits, std::string_view>, 2> kStopBitNames{
    {{StopBits::One, "1"}, {StopBits::Two, "2"}}};
constexpr std::array<std::pair<FlowControl, std::string_view>, 3> kFlowNames{
    {{FlowControl::None, "none"},
     {FlowControl::Software, "software"},
     {FlowControl::Hardware, "hardware"}}};
// Names only the error's shape; ResultText writes its kind and message as separate words.
constexpr std::array<std::pair<IoError::Shape, std::string_view>, 3> kShapeNames{
    {{IoError::Shape::Os, "os"},
     {IoError::Shape::Simple, "simple"},
     {IoError::Shape::Custom, "custom"}}};
constexpr std::array<std::pair<SerialErrorKind, std::string_view>, 4> kSerialKindNames{
    {{SerialErrorKind::NoDevice, "NoDevice"},
     {SerialErrorKind::InvalidInput, "InvalidInput"},
     {SerialErrorKind::Unknown, "Unknown"},
     {SerialErrorKind::Io, "Io"}}};

// Tries each IoErrorKind from 0 through Other against KindName, so the text form reads back the
// same names KindName prints.
std::optional<IoErrorKind> IoKindOf(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(IoErrorKind::Other); ++i) {
    const auto kind = static_cast<IoErrorKind>(i);
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

// Upper-case, two digits per byte, no separators: bytes 0x1A, 0x05 become "1A05". An empty span
// becomes "-" so the field is never an empty word.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes.empty()) return "-";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// Port names and error texts go through hex so that any space in them cannot split the line into
// extra words.
std::string Hex(std::string_view text) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Inverse of Hex: "-" gives an empty vector, and an odd length or a non-hex digit gives nullopt.
// Both letter cases are read, so "1a05" and "1A05" give the same bytes.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view hex) {
  if (hex == "-") return std::vector<std::uint8_t>{};
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::optional<std::string> TextFromHex(std::string_view hex) {
  auto bytes = FromHex(hex);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The call and its arguments, without time or result: what replay compares.
std::string CallText(const PortCall& call) {
  std::ostringstream out;
  out << NameOf(kOpNames, call.op);
  switch (call.op) {
    case Op::Open:
      // Open writes every setting as key=value, the name in hex and the timeout in milliseconds;
      // ParseCall demands all eight keys back.
      out << " name=" << Hex(call.name) << " baud=" << call.settings.baud_rate
          << " data=" << NameOf(kDataBitNames, call.settings.data_bits)
          << " parity=" << NameOf(kParityNames, call.settings.parity)
          << " stop=" << NameOf(kStopBitNames, call.settings.stop_bits)
          << " flow=" << NameOf(kFlowNames, call.settings.flow_control)
          << " dtr=" << (call.settings.dtr_on_open ? 1 : 0) << " timeout=" << call.timeout.count();
      break;
    case Op::Discard:
      out << ' ' << NameOf(kBufferNames, call.buffer);
      break;
    case Op::SetDtr:
      out << ' ' << (call.level ? 1 : 0);
      break;
    case Op::SetTimeout:
      out << ' ' << call.timeout.count();
      break;
    case Op::Read:
      // Only the size asked for belongs to the call; the bytes read belong to the result.
      out << ' ' << call.asked;
      break;
    case Op::Write:
      out << ' ' << Hex(call.bytes);
      break;
    case Op::Close:
    case Op::Flush:
      break;
  }
  return out.str();
}

// A failure is written as "io <shape> [<os code>] <kind> <hex message>" or "serial <kind> <io
// kind> <hex description>". Otherwise a Read gives the hex bytes it got, a Write the count taken,
// and every other call "ok".
std::string ResultText(const PortCall& call) {
  if (call.failure) {
    if (const auto* io = std::get_if<IoError>(&*call.failure)) {
      std::string text = "io " + std::string(NameOf(kShapeNames, io->GetShape())) + ' ';
      // Only an OS-shaped error carries a numeric code, which is why ParseFailure expects one word
      // more for that shape.
      if (io->GetShape() == IoError::Shape::Os) text += std::to_string(io->Code()) + ' ';
      return text + std::string(KindName(io->Kind())) + ' ' + Hex(io->Message());
    }
    const auto& serial = std::get<SerialError>(*call.failure);
    return "serial " + std::string(NameOf(kSerialKindNames, serial.Kind())) + ' ' +
           std::string(KindName(serial.IoKind())) + ' ' + Hex(serial.Description());
  }
  if (call.op == Op::Read) return Hex(call.bytes);
  if (call.op == Op::Write) return std::to_string(call.taken);
  return "ok";
}

// Decimal digits only: no sign and no spaces, and an empty text is refused, so "-5" and "" both
// give nullopt.
template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Number value{};
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = static_cast<Number>(value * 10 + static_cast<Number>(c - '0'));
  }
  return value;
}

// Reads the failure words that ResultText writes. Example: "io os 5 <kind> <hex>" has five words,
// so rest is 3 and the kind sits at words[3]; "io simple <kind> <hex>" has four words and rest is
// 2.
std::optional<std::variant<IoError, SerialError>> ParseFailure(
    const std::vector<std::string_view>& words) {
  if (words.empty()) return std::nullopt;
  if (words[0] == "io" && words.size() >= 2) {
    const auto shape = ValueOf(kShapeNames, words[1]);
    if (!shape) return std::nullopt;
    const std::size_t rest = *shape == IoError::Shape::Os ? 3 : 2;
    if (words.size() != rest + 2) return std::nullopt;
    const auto kind = IoKindOf(words[rest]);
    // "-" stands for an empty message, as Hex writes one.
    const auto message = TextFromHex(words[rest + 1] == "-" ? "" : words[rest + 1]);
    if (!kind || !message) return std::nullopt;
    switch (*shape) {
      case IoError::Shape::Os: {
        const auto code = NumberOf<int>(words[2]);
        if (!code) return std::nullopt;
        return IoError::Os(*code, *kind, *message);
      }
      case IoError::Shape::Simple:
        return IoError::Simple(*kind, *message);
      // A custom-shaped error is rebuilt as IoError::TimedOut(), whatever kind and message its
      // line holds.
      case IoError::Shape::Custom:
        return IoError::TimedOut();
    }
  }
  // A serial failure is always exactly four words: tag, kind, io kind and description.
  if (words[0] == "serial" && words.size() == 4) {
    const auto kind = ValueOf(kSerialKindNames, words[1]);
    const auto io_kind = IoKindOf(words[2]);
    const auto description = TextFromHex(words[3] == "-" ? "" : words[3]);
    if (!kind || !io_kind || !description) return std::nullopt;
    return SerialError(*kind, *description, *io_kind);
  }
  return std::nullopt;
}

// Parses one line of the form "+<microseconds> <op> <args> -> <result>", as SaveSession writes it;
// every error message quotes the whole line.
tl::expected<PortCall, std::string> ParseCall(std::string_view line) {
  const auto fail = [&](std::string_view why) {
    return tl::unexpected("bad call \"" + std::string(line) + "\": " + std::string(why));
  };
  // The call part and the result part are split at the first " -> " and then split into words
  // separately.
  const std::size_t arrow = line.find(" -> ");
  if (arrow == std::string_view::npos) return fail("no result");
  const auto words = Words(line.substr(0, arrow));
  const auto result = Words(line.substr(arrow + 4));
  // The leading '+' marks the time; it is stripped before NumberOf reads the digits.
  if (words.size() < 2 || words[0].front() != '+') return fail("no time and call");
  PortCall call;
  const auto at = NumberOf<std::int64_t>(words[0].substr(1));
  const auto op = ValueOf(kOpNames, words[1]);
  if (!at || !op) return fail("unknown time or call");
  call.at = std::chrono::microseconds(*at);
  call.op = *op;
  const auto args = std::vector(words.begin() + 2, words.end());
  // A missing argument reads as an empty word, which every check below rejects, so a short line
  // fails instead of reading out of range.
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string_view(); };

  switch (call.op) {
    case Op::Open: {
      // Fields may come in any order, but exactly eight are needed. A repeated key leaves some
      // other key unset, and an unknown key is ignored, so both cases end in the missing-field
      // error.
      if (args.size() != 8) return fail("open takes eight fields");
      std::optional<std::string> name;
      std::optional<std::uint32_t> baud;
      std::optional<DataBits> data;
      std::optional<Parity> parity;
      std::optional<StopBits> stop;
      std::optional<FlowControl> flow;
      std::optional<int> dtr;
      std::optional<std::int64_t> timeout;
      for (const std::string_view field : args) {
        const std::size_t eq = field.find('=');
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : field.substr(eq + 1);
        if (key == "name") name = TextFromHex(value == "-" ? "" : value);
        if (key == "baud") baud = NumberOf<std::uint32_t>(value);
        if (key == "data") data = ValueOf(kDataBitNames, value);
        if (key == "parity") parity = ValueOf(kParityNames, value);
        if (key == "stop") stop = ValueOf(kStopBitNames, value);
        if (key == "flow") flow = ValueOf(kFlowNames, value);
        if (key == "dtr") dtr = NumberOf<int>(value);
        if (key == "timeout") timeout = NumberOf<std::int64_t>(value);
      }
      if (!name || !baud || !data || !parity || !stop || !flow || !dtr || !timeout) {
        return fail("an open field is missing or wrong");
      }
      call.name = *name;
      // In open, dtr may be any decimal number, with nonzero meaning on.
      call.settings = PortSettings{*baud, *data, *parity, *stop, *flow, *dtr != 0};
      call.timeout = serial::Milliseconds(*timeout);
      break;
    }
    case Op::Discard: {
      const auto buffer = ValueOf(kBufferNames, arg(0));
      if (!buffer) return fail("unknown buffer");
      call.buffer = *buffer;
      break;
    }
    case Op::SetDtr:
      // Only the exact words "0" and "1" are accepted here, unlike dtr in open.
      if (arg(0) != "0" && arg(0) != "1") return fail("dtr is 0 or 1");
      call.level = arg(0) == "1";
      break;
    case Op::SetTimeout: {
      const auto timeout = NumberOf<std::int64_t>(arg(0));
      if (!timeout) return fail("bad timeout");
      call.timeout = serial::Milliseconds(*timeout);
      break;
    }
    case Op::Read: {
      const auto asked = NumberOf<std::size_t>(arg(0));
      if (!asked) return fail("bad buffer size");
      call.asked = *asked;
      break;
    }
    case Op::Write: {
      auto bytes = FromHex(arg(0));
      if (!bytes) return fail("bad bytes");
      call.bytes = std::move(*bytes);
      break;
    }
    case Op::Close:
    case Op::Flush:
      break;
  }

  // A failure tag is tried before the operation's own result form, so any call may carry a
  // failure.
  if (result.empty()) return fail("empty result");
  if (result[0] == "io" || result[0] == "serial") {
    call.failure = ParseFailure(result);
    if (!call.failure) return fail("bad failure");
  } else if (call.op == Op::Read) {
    // A read result must be a single word; "-" stands for a read that returned no bytes.
    auto bytes = result.size() == 1 ? FromHex(result[0]) : std::nullopt;
    if (!bytes) return fail("bad bytes read");
    call.bytes = std::move(*bytes);
  } else if (call.op == Op::Write) {
    const auto taken = result.size() == 1 ? NumberOf<std::size_t>(result[0]) : std::nullopt;
    if (!taken) return fail("bad count written");
    call.taken = *taken;
  } else if (result.size() != 1 || result[0] != "ok") {
    return fail("expected ok");
  }
  return call;
}

// Whether `actual` is the call `recorded` was: same op and arguments (the port name aside).
bool SameCall(const PortCall& recorded, const PortCall& actual) {
  // The port name is never compared, so a session recorded on one device path replays on another.
  if (recorded.op != actual.op) return false;
  switch (recorded.op) {
    case Op::Open: {
      const PortSettings& a = recorded.settings;
      const PortSettings& b = actual.settings;
      return a.baud_rate == b.baud_rate && a.data_bits == b.data_bits && a.parity == b.parity &&
             a.stop_bits == b.stop_bits && a.flow_control == b.flow_control &&
             a.dtr_on_open == b.dtr_on_open && recorded.timeout == actual.timeout;
    }
    case Op::Discard:
      return recorded.buffer == actual.buffer;
    case Op::SetDtr:
      return recorded.level == actual.level;
    case Op::SetTimeout:
      return recorded.timeout == actual.timeout;
    case Op::Read:
      return recorded.asked == actual.asked;
    case Op::Write:
      return recorded.bytes == actual.bytes;
    case Op::Close:
    case Op::Flush:
      return true;
  }
  return false;
}

}  // namespace

// Example line: a write of bytes 01 02 that took 2 bytes, 1500 microseconds in, is "+1500 write
// 0102 -> 2".
std::string SaveSession(const PortSession& session) {
  std::string out = std::string(kHeader) + ' ' + std::to_string(kPortSessionVersion) + '\n';
  for (const PortCall& call : session.calls) {
    out += '+' + std::to_string(call.at.count()) + ' ' + CallText(call) + " -> " +
           ResultText(call) + '\n';
  }
  return out;
}

// Blank lines and lines starting with '#' are skipped anywhere, even before the header. The first
// other line must be the header, carrying exactly this build's version.
tl::expected<PortSession, std::string> LoadSession(std::string_view text) {
  PortSession session;
  bool header = false;
  std::size_t at = 0;
  while (at < text.size()) {
    // find returns npos for a last line without '\n'. The min caps it at the text's end, and at
    // then moves past the end so the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!header) {
      const auto words = Words(line);
      if (words.size() != 2 || words[0] != kHeader)
        return tl::unexpected(std::string("not a port session"));
      if (words[1] != std::to_string(kPortSessionVersion)) {
        return tl::unexpected("port session version " + std::string(words[1]) +
                              " is not known here");
      }
      header = true;
      continue;
    }
    auto call = ParseCall(line);
    if (!call) return tl::unexpected(call.error());
    session.calls.push_back(std::move(*call));
  }
  // Text with no header line, empty text included, is refused.
  if (!header) return tl::unexpected(std::string("not a port session"));
  return session;
}

tl::expected<PortSession, std::string> LoadSessionFile(const std::string& path) {
  // Read in binary mode so that the bytes reach LoadSession unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return LoadSession(text.str());
}

// --- Recording -----------------------------------------------------------------------------

struct RecordingPorts::Log {
  std::mutex mutex;
  // Call times are microseconds since this log, and so its RecordingPorts, was created.
  Clock::time_point start = Clock::now();
  PortSession session;

  void Add(PortCall call) {
    std::lock_guard lock(mutex);
    // The time is taken under the lock, so calls from several threads land in the session in the
    // order of their times.
    call.at = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    session.calls.push_back(std::move(call));
  }
};

namespace {

PortCall Call(Op op) {
  PortCall call;
  call.op = op;
  return call;
}

// Two overloads, because an operation fails with either an IoError or a SerialError; both store
// into the same failure variant.
template <typename T>
void NoteFailure(PortCall& call, const tl::expected<T, IoError>& result) {
  if (!result) call.failure = result.error();
}
template <typename T>
void NoteFailure(PortCall& call, const tl::expected<T, SerialError>& result) {
  if (!result) call.failure = result.error();
}

class RecordingPort final : public serial::SerialPort {
 public:
  RecordingPort(std::unique_ptr<serial::SerialPort> inner, std::shared_ptr<RecordingPorts::Log> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  ~RecordingPort() override {
    // The inner port is closed before Close is logged, so the logged Close time falls after the
    // real close.
    inner_.reset();
    log_->Add(Call(Op::Close));
  }

  tl::expected<void, SerialError> Discard(Buffer which) override {
    PortCall call = Call(Op::Discard);
    call.buffer = which;
    return Noted(std::move(call), inner_->Discard(which));
  }
  tl::expected<void, SerialError> SetDtr(bool level) override {
    PortCall call = Call(Op::SetDtr);
    call.level = level;
    return Noted(std::move(call), inner_->SetDtr(level));
  }
  tl::expected<void, SerialError> SetTimeout(serial::Milliseconds timeout) override {
    PortCall call = Call(Op::SetTimeout);
    call.timeout = timeout;
    return Noted(std::move(call), inner_->SetTimeout(timeout));
  }
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    PortCall call = Call(Op::Read);
    call.asked = buffer.size();
    auto result = inner_->Read(buffer);
    // Only the bytes the inner read returned are kept, not the whole buffer.
    if (result) call.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(*result));
    return Noted(std::move(call), std::move(result));
  }
  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override {
    PortCall call = Call(Op::Write);
    call.bytes.assign(bytes.begin(), bytes.end());
    auto result = inner_->Write(bytes);
    // The count the inner port took is kept, so a short write is recorded as short.
    if (result) call.taken = *result;
    return Noted(std::move(call), std::move(result));
  }
  tl::expected<void, IoError> Flush() override { return Noted(Call(Op::Flush), inner_->Flush()); }

 private:
  // Logs the call with the failure, if any, of its result, and hands the result on.
  template <typename Result>
  Result Noted(PortCall call, Result result) {
    NoteFailure(call, result);
    // Logged after the inner call returned, so the call's time is when it finished, not when it
    // began.
    log_->Add(std::move(call));
    return result;
  }

  std::unique_ptr<serial::SerialPort> inner_;
  // Shared with the RecordingPorts, so a port can keep logging after its opener is gone.
  std::shared_ptr<RecordingPorts::Log> log_;
};

}  // namespace

RecordingPorts::RecordingPorts(serial::PortOpener& inner)
    : inner_(inner), log_(std::make_shared<Log>()) {}

tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> RecordingPorts::Open(
    std::string_view name, const serial::PortSettings& settings, serial::Milliseconds timeout) {
  PortCall call = Call(Op::Open);
  call.name = std::string(name);
  call.settings = settings;
  call.timeout = timeout;
  auto opened = inner_.Open(name, settings, timeout);
  // A failed Open is logged too, with its error, and no port is made.
  if (!opened) {
    call.failure = opened.error();
    log_->Add(std::move(call));
    return tl::unexpected(opened.error());
  }
  log_->Add(std::move(call));
  return std::unique_ptr<serial::SerialPort>(
      std::make_unique<RecordingPort>(*std::move(opened), log_));
}

// Returns a copy taken under the lock, so it can be read while ports are still in use.
PortSession RecordingPorts::Session() const {
  std::lock_guard lock(log_->mutex);
  return log_->session;
}

// --- Replay --------------------------------------------------------------------------------

struct ReplayPorts::Player {
  std::mutex mutex;
  PortSession session;
  // Index of the next recorded call to be matched.
  std::size_t next = 0;
  // Set by the first call that fails to match; from then on every Take fails without advancing
  // next.
  std::optional<std::string> mismatch;

  // The recorded call that `actual` is, or nullopt once the replay has gone astray.
  std::optional<PortCall> Take(const PortCall& actual) {
    std::lock_guard lock(mutex);
    if (mismatch) return std::nullopt;
    // Example: with 5 recorded calls, a sixth call sets "call 6 \"...\" comes after the end of the
    // recording".
    if (next >= session.calls.size()) {
      mismatch = "call " + std::to_string(next + 1) + " \"" + CallText(actual) +
                 "\" comes after the end of the recording";
      return std::nullopt;
    }
    const PortCall& recorded = session.calls[next];
    if (!SameCall(recorded, actual)) {
      mismatch = "call " + std::to_string(next + 1) + " was \"" + CallText(actual) +
                 "\", recorded \"" + CallText(recorded) + "\"";
      return std::nullopt;
    }
    // Only a match advances the cursor; the recorded call, with its result, is returned by value.
    ++next;
    return recorded;
  }
};

namespace {

IoError Astray() {
  return IoError::Simple(IoErrorKind::Other, "the replay went astray");
}
SerialError AstraySerial() {
  return SerialError(SerialErrorKind::Unknown, "the replay went astray");
}

// std::get<SerialError> cannot throw here: the ReplayPorts constructor has made every failure on a
// serial-kind call a SerialError.
tl::expected<void, SerialError> SerialResult(const std::optional<PortCall>& recorded) {
  if (!recorded) return tl::unexpected(AstraySerial());
  if (recorded->failure) return tl::unexpected(std::get<SerialError>(*recorded->failure));
  return {};
}

class ReplayPort final : public serial::SerialPort {
 public:
  explicit ReplayPort(std::shared_ptr<ReplayPorts::Player> player) : player_(std::move(player)) {}
  // Closing is a recorded call too: dropping the port consumes the recorded close, and a missing
  // close latches a mismatch.
  ~ReplayPort() override { player_->Take(Call(Op::Close)); }

  tl::expected<void, SerialError> Discard(Buffer which) override {
    PortCall call = Call(Op::Discard);
    call.buffer = which;
    return SerialResult(player_->Take(call));
  }
  tl::expected<void, SerialError> SetDtr(bool level) override {
    PortCall call = Call(Op::SetDtr);
    call.level = level;
    return SerialResult(player_->Take(call));
  }
  tl::expected<void, SerialError> SetTimeout(serial::Milliseconds timeout) override {
    PortCall call = Call(Op::SetTimeout);
    call.timeout = timeout;
    return SerialResult(player_->Take(call));
  }
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    PortCall call = Call(Op::Read);
    call.asked = buffer.size();
    const auto recorded = player_->Take(call);
    if (!recorded) return tl::unexpected(Astray());
    if (recorded->failure) return tl::unexpected(std::get<IoError>(*recorded->failure));
    // The recorded bytes are copied into the caller's buffer, and their count is returned, as the
    // real read gave it.
    std::copy(recorded->bytes.begin(), recorded->bytes.end(), buffer.begin());
    return recorded->bytes.size();
  }
  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override {
    PortCall call = Call(Op::Write);
    call.bytes.assign(bytes.begin(), bytes.end());
    const auto recorded = player_->Take(call);
    if (!recorded) return tl::unexpected(Astray());
    if (recorded->failure) return tl::unexpected(std::get<IoError>(*recorded->failure));
    // Returns the recorded count taken, not the size of bytes, so short writes replay as recorded.
    return recorded->taken;
  }
  tl::expected<void, IoError> Flush() override {
    const auto recorded = player_->Take(Call(Op::Flush));
    if (!recorded) return tl::unexpected(Astray());
    if (recorded->failure) return tl::unexpected(std::get<IoError>(*recorded->failure));
    return {};
  }

 private:
  std::shared_ptr<ReplayPorts::Player> player_;
};

}  // namespace

ReplayPorts::ReplayPorts(PortSession session) : player_(std::make_shared<Player>()) {
  player_->session = std::move(session);
  // A recording must hold the failure kind its call can have; a hand-edited file may not.
  for (PortCall& call : player_->session.calls) {
    if (!call.failure) continue;
    const bool serial_call = call.op == Op::Open || call.op == Op::Discard ||
                             call.op == Op::SetDtr || call.op == Op::SetTimeout;
    // Example: a read line that carries a serial failure gets Astray() instead, so
    // ReplayPort::Read's std::get<IoError> cannot throw.
    if (serial_call != std::holds_alternative<SerialError>(*call.failure)) {
      call.failure = serial_call ? std::variant<IoError, SerialError>(AstraySerial())
                                 : std::variant<IoError, SerialError>(Astray());
    }
  }
}

tl::expected<std::unique_ptr<serial::SerialPort>, SerialError> ReplayPorts::Open(
    std::string_view name, const serial::PortSettings& settings, serial::Milliseconds timeout) {
  PortCall call = Call(Op::Open);
  call.name = std::string(name);
  call.settings = settings;
  call.timeout = timeout;
  // The name goes only to SameCall, which ignores it. A recorded Open failure is returned as that
  // failure, and no port is made.
  const auto recorded = player_->Take(call);
  if (auto result = SerialResult(recorded); !result) return tl::unexpected(result.error());
  // Every port shares the one Player, so calls on all ports are matched against a single ordered
  // recording.
  return std::unique_ptr<serial::SerialPort>(std::make_unique<ReplayPort>(player_));
}

// An empty list means every recorded call was consumed and none went astray. Example: 10 recorded
// and next at 7 gives "3 recorded call(s) never made, the first ...".
std::vector<std::string> ReplayPorts::Problems() const {
  std::lock_guard lock(player_->mutex);
  std::vector<std::string> problems;
  if (player_->mismatch) problems.push_back(*player_->mismatch);
  if (player_->next < player_->session.calls.size()) {
    problems.push_back(std::to_string(player_->session.calls.size() - player_->next) +
                       " recorded call(s) never made, the first \"" +
                       CallText(player_->session.calls[player_->next]) + "\"");
  }
  return problems;
}

}  // namespace kvu::test
