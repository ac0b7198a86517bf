#include "dravonel_serial/upgrade.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "common/quoted.h"
#include "dravonel_serial/frames.h"
#include "dravonel_serial/read_frame.h"
#include "dravonel_serial/text_mode.h"
#include "firmware_image/firmware_image.h"

namespace kvu {
namespace {

using serial::Buffer;
using serial::SerialPort;
using Result = tl::expected<void, std::string>;

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// What a waiting phase makes of one received frame.
enum class Next { KeepWaiting, Done };
using Verdict = tl::expected<Next, std::string>;

constexpr std::string_view kBeltpackEnded = "Beltpack ended upgrade";

tl::unexpected<std::string> Fail(std::string text) {
  return tl::unexpected(std::move(text));
}

// Reads frames and hands each to `on_frame` until it says Done or fails. A failed read ends
// the wait with `on_read_failure` of the reader's text.
template <typename OnReadFailure, typename OnFrame>
Result WaitFor(SerialPort& port, OnReadFailure on_read_failure, OnFrame on_frame) {
  for (;;) {
    auto frame = ReadFrame(port);
    if (!frame) return Fail(on_read_failure(frame.error()));
    Verdict verdict = std::visit(on_frame, *frame);
    if (!verdict) return Fail(std::move(verdict).error());
    if (*verdict == Next::Done) return {};
  }
}

// After the start frame has been acknowledged, a failed read reads as the reader's text
// quoted.
std::string QuotedReadFailure(const std::string& text) {
  return "Error: " + Quoted(text);
}

// The file's size as the file system reports it now, in its low 32 bits. It differs from the
// length read only when the file changed meanwhile or is 4 GiB or larger.
tl::expected<std::uint32_t, std::string> ImageSize(const std::string& path) {
  auto size = FileSize(path);
  if (!size) return Fail("failed to read metadata: " + size.error().Plain());
  return static_cast<std::uint32_t>(*size);
}

class Upgrade {
 public:
  Upgrade(const std::string& port_name, const ProgressMap& progress, const StopFlags& stop_flags,
          const Link& link)
      : port_name_(port_name), progress_(progress), stop_flags_(stop_flags), link_(link) {}

  Result Run(const std::string& path) {
    auto image = FirmwareImage::Read(path);
    if (!image) return Fail(std::move(image).error());

    // Wakes the command interpreter on a short open of its own; its outcome does not matter.
    ClearBuffer(link_, port_name_);

    auto opened = link_.ports.Open(port_name_, BeltpackPortSettings(), link_.timeouts.upgrade);
    if (!opened) return Fail("Failed to open port: " + opened.error().Plain());
    SerialPort& port = **opened;

    return EnterBinaryMode(port)
        .and_then([&] { return DrainTextReplies(port); })
        .and_then([&] { return PrepareForFrames(port); })
        .and_then([&] { return SendStartFrame(port, path, image->version_info); })
        .and_then([&] { return WaitForAck(port); })
        .and_then([&] { return WaitForFlashReady(port); })
        .and_then([&] { return SendData(port, image->content); })
        .and_then([&] { return WaitForCompletion(port); });
  }

 private:
  Result EnterBinaryMode(SerialPort& port) const {
    auto sent = SendTextCommand(port, kBinaryModeText, link_.console);
    if (sent) return {};
    const SendTextError& error = sent.error();
    const char* what = error.step == SendTextError::Step::Write ? "Error writing binary command: "
                                                                : "Error on flush: ";
    return Fail(what + error.error.Debug());
  }

  // Throws away what the beltpack still says in text mode, until it has been silent for one
  // drain timeout.
  Result DrainTextReplies(SerialPort& port) const {
    if (auto set = port.SetTimeout(link_.timeouts.binarymode_drain); !set) {
      return Fail("failed setting timeout: " + set.error().Debug());
    }
    std::array<std::uint8_t, ReadBufferSize> buffer{};
    for (;;) {
      auto read = port.Read(buffer);
      if (read) continue;
      if (read.error().Kind() == IoErrorKind::TimedOut) return {};
      return Fail("Error: " + read.error().Debug());
    }
  }

  Result PrepareForFrames(SerialPort& port) const {
    if (auto set = port.SetTimeout(link_.timeouts.upgrade); !set) {
      return Fail("failed setting timeout: " + set.error().Debug());
    }
    if (auto discarded = port.Discard(Buffer::All); !discarded) {
      return Fail(fmt::format("Failed to flush {}: {}", port_name_, discarded.error().Plain()));
    }
    if (auto dtr = port.SetDtr(true); !dtr) {
      return Fail("upgrade: failed to set DTR: " + dtr.error().Plain());
    }
    return {};
  }

  Result SendStartFrame(SerialPort& port, const std::string& path,
                        const VersionInfo& version_info) const {
    auto image_size = ImageSize(path);
    if (!image_size) return Fail(std::move(image_size).error());
    const std::vector<std::uint8_t> frame =
        FrameUpgradeStart::New(version_info, *image_size).ToBytes();

    if (auto discarded = port.Discard(Buffer::Input); !discarded) {
      return Fail(fmt::format("Failed to flush {}: {}", port_name_, discarded.error().Plain()));
    }
    if (auto written = port.WriteAll(frame); !written) {
      return Fail("Error: " + written.error().Debug());
    }
    if (auto flushed = port.Flush(); !flushed) {
      if (auto discarded = port.Discard(Buffer::All); !discarded) {
        return Fail("Error clearing buffer: " + discarded.error().Debug());
      }
      return Fail("Error flushing device: " + flushed.error().Debug());
    }
    return {};
  }

  // Acts on: GenericResponse, ProgressUpdate, UpgradeEnded.
  // Ignores: FlashReady, UpgradeComplete, VersionResponse, HeaderOnly, OtherId.
  Result WaitForAck(SerialPort& port) const {
    Console& console = link_.console;
    return WaitFor(
        port, [](const std::string& text) { return "Error waiting for ACK, received: " + text; },
        Overloaded{
            [&console](const FrameGenericResponse& response) -> Verdict {
              // Neither an acknowledgement nor a refusal, whatever its ack_nack says.
              if (response.request_id == 0) {
                PrintLine(console, "DoUpgrade: unexpected generic resp " + response.DebugText());
                return Next::KeepWaiting;
              }
              if (response.ack_nack != 1) {
                return Fail("expected ACK, received: " + response.DebugText());
              }
              PrintLine(console, "Received ACK resp " + response.DebugText());
              return Next::Done;
            },
            [&console](const FrameProgressUpdate& update) -> Verdict {
              // Another upgrade is already under way; this report is not ours to record.
              PrintLine(console, "DoUpgrade: upgrade already in progress " + update.DebugText());
              return Fail("DoUpgrade: Upgrade in progress");
            },
            [](const UpgradeEnded&) -> Verdict { return Fail(std::string(kBeltpackEnded)); },
            [](const auto&) -> Verdict { return Next::KeepWaiting; },
        });
  }

  // Acts on: ProgressUpdate, FlashReady, UpgradeEnded.
  // Ignores: GenericResponse, UpgradeComplete, VersionResponse, HeaderOnly, OtherId.
  Result WaitForFlashReady(SerialPort& port) const {
    return WaitRecordingProgressFor<FrameFlashReady>(port);
  }

  // Stop-and-wait: one data frame out, then its answer, then the next.
  Result SendData(SerialPort& port, std::span<const std::uint8_t> content) const {
    std::uint32_t sequence = 1;
    for (std::size_t position = 0; position < content.size();) {
      const std::size_t n = std::min(DataChunkSize, content.size() - position);
      // Kept until the answer, for the dump of a refused frame.
      const std::vector<std::uint8_t> frame =
          FrameUpgradeData::New(sequence, content.subspan(position, n)).ToBytes();
      if (auto written = port.WriteAll(frame); !written) {
        return Fail(
            fmt::format("Error: {} on sequence number {}", written.error().Debug(), sequence));
      }
      position += n;
      if (auto answered = WaitForDataAnswer(port, frame); !answered) return answered;
      ++sequence;
    }
    return {};
  }

  // Acts on: GenericResponse, ProgressUpdate, UpgradeEnded.
  // Ignores: FlashReady, UpgradeComplete, VersionResponse, HeaderOnly, OtherId.
  Result WaitForDataAnswer(SerialPort& port, std::span<const std::uint8_t> frame) const {
    return WaitFor(
        port, QuotedReadFailure,
        Overloaded{
            [this](const FrameProgressUpdate& update) -> Verdict {
              if (StopRequested()) return Fail("Upgrade stopped for port " + port_name_);
              RecordProgress(update);
              return Next::KeepWaiting;
            },
            [this, frame](const FrameGenericResponse& response) -> Verdict {
              // Any request_id, 0 included, answers the frame just sent.
              if (response.ack_nack == 1) return Next::Done;
              HexDump(link_.console, frame);
              return Fail(fmt::format("ReqID: {:04X} Ack: {:02X} reason: {:04X}",
                                      response.request_id, response.ack_nack, response.reason));
            },
            [](const UpgradeEnded&) -> Verdict { return Fail(std::string(kBeltpackEnded)); },
            [](const auto&) -> Verdict { return Next::KeepWaiting; },
        });
  }

  // Acts on: ProgressUpdate, UpgradeComplete, UpgradeEnded.
  // Ignores: GenericResponse, FlashReady, VersionResponse, HeaderOnly, OtherId.
  Result WaitForCompletion(SerialPort& port) const {
    return WaitRecordingProgressFor<FrameUpgradeComplete>(port);
  }

  // The flash-ready and completion waits: progress reports are recorded, an UpgradeEnded
  // ends the upgrade, an `Awaited` frame ends the wait, and every other kind is ignored.
  template <typename Awaited>
  Result WaitRecordingProgressFor(SerialPort& port) const {
    return WaitFor(
        port, QuotedReadFailure,
        Overloaded{
            [this](const FrameProgressUpdate& update) -> Verdict {
              RecordProgress(update);
              return Next::KeepWaiting;
            },
            [](const Awaited&) -> Verdict { return Next::Done; },
            [](const UpgradeEnded&) -> Verdict { return Fail(std::string(kBeltpackEnded)); },
            [](const auto&) -> Verdict { return Next::KeepWaiting; },
        });
  }

  // Stored exactly as reported: no clamping, and never a value of our own.
  void RecordProgress(const FrameProgressUpdate& update) const {
    progress_.Set(port_name_, update.percent_complete);
  }

  bool StopRequested() const { return stop_flags_.Get(port_name_).value_or(false); }

  const std::string& port_name_;
  const ProgressMap& progress_;
  const StopFlags& stop_flags_;
  const Link& link_;
};

}  // namespace

tl::expected<void, std::string> DoUpgrade(const std::string& port_name, const std::string& path,
                                          const ProgressMap& progress, const StopFlags& stop_flags,
                                          const Link& link) {
  return Upgrade(port_name, progress, stop_flags, link).Run(path);
}

}  // namespace kvu
