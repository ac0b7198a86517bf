#include "beltpack_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/unique_fd.h"

namespace kvu::test {

// --- The simulator ------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

std::string Failure(const char* call) {
  return std::string(call) + " failed: " + std::strerror(errno);
}

// Bytes as a C string literal would show them, for the fault texts.
std::string Printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F || c == '\\' || c == '"') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return '"' + out + '"';
}

// What differs from 115200 8N1, RTS/CTS, raw in the tty's settings; empty when nothing does.
std::string LineSettingsFaults(const termios& tio, bool breaks_ignored_allowed) {
  std::string faults;
  const auto fault = [&](const char* what) {
    if (!faults.empty()) faults += ", ";
    faults += what;
  };
  if (::cfgetispeed(&tio) != B115200 || ::cfgetospeed(&tio) != B115200) fault("speed");
  if ((tio.c_cflag & CSIZE) != CS8) fault("data bits");
  if (tio.c_cflag & PARENB) fault("parity");
  if (tio.c_cflag & CSTOPB) fault("stop bits");
  if (!(tio.c_cflag & CRTSCTS)) fault("no RTS/CTS");
  if (tio.c_iflag & (IXON | IXOFF)) fault("XON/XOFF");
  if ((tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) ||
      (tio.c_iflag & (BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL)) ||
      ((tio.c_iflag & IGNBRK) && !breaks_ignored_allowed) || (tio.c_oflag & OPOST)) {
    fault("not raw");
  }
  return faults;
}

// One piece of output, written once its time has come.
struct OutItem {
  enum class Kind { Bytes, Pause, Chatter, Hold };
  Kind kind = Kind::Bytes;
  std::shared_ptr<ArrivalLatch> latch;  // Hold
  Bytes bytes;
  TimePoint not_before{};
  Micros duration{0};  // Pause; Chatter when `forever` is false
  Micros interval{0};  // Chatter
  bool forever = false;
  // Bookkeeping once written.
  bool is_frame = false;
  std::optional<std::uint8_t> progress;
  bool completes = false;
  // Progress of the item at the head of the queue.
  bool started = false;
  TimePoint start{};
  std::size_t written = 0;
  TimePoint chatter_end{};
};

enum class Mode { Text, Binary };

}  // namespace

class BeltpackSimulator::Impl {
 public:
  Impl(SimulatorConfig config, UniqueFd master, UniqueFd wake, UniqueFd notify, std::string port)
      : config_(std::move(config)),
        master_fd_(std::move(master)),
        wake_fd_(std::move(wake)),
        notify_fd_(std::move(notify)),
        master_(master_fd_.Get()),
        wake_(wake_fd_.Get()),
        notify_(notify_fd_.Get()),
        port_name_(std::move(port)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }

  const std::string& PortName() const { return port_name_; }

  SimulatorRecord Record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  bool WaitUntil(const std::function<bool(const SimulatorRecord&)>& done,
                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(record_); });
  }

 private:
  template <typename F>
  void Update(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(record_);
    }
    changed_.notify_all();
  }

  // --- Pacing ---

  bool Paced() const { return config_.pacing.baud_rate != 0; }
  static constexpr std::chrono::microseconds kSpinWindow{300};

  // Wire time of `count` bytes at 10 bits each.
  Clock::duration WireTime(std::uint64_t count) const {
    if (!Paced()) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(count * 10'000'000'000ULL / config_.pacing.baud_rate));
  }

  // Bytes fully on the wire `elapsed` after the first one started.
  std::size_t BytesWithin(Clock::duration elapsed, std::size_t limit) const {
    if (elapsed <= Clock::duration::zero()) return 0;
    auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    std::uint64_t whole = ns / 10'000'000'000ULL * config_.pacing.baud_rate +
                          ns % 10'000'000'000ULL * config_.pacing.baud_rate / 10'000'000'000ULL;
    return static_cast<std::size_t>(std::min<std::uint64_t>(whole, limit));
  }

  // When a unit of `count` bytes whose first byte was read at `first` counts as arrived, and
  // when it is answered.
  TimePoint AnswerTime(TimePoint first, std::size_t count) {
    if (Paced()) {
      in_wire_free_ = std::max(first, in_wire_free_) + WireTime(count);
      first = in_wire_free_;
    }
    return first + config_.pacing.processing_delay;
  }

  // --- Output ---

  void Queue(OutItem item) { out_.push_back(std::move(item)); }

  void QueueBytes(Bytes bytes, TimePoint at, bool is_frame) {
    OutItem item;
    item.bytes = std::move(bytes);
    item.not_before = at;
    item.is_frame = is_frame;
    Queue(std::move(item));
  }

  void QueueReply(const TextReply& reply, TimePoint at) {
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      if (i > 0 && reply.gap > Micros::zero()) {
        OutItem pause;
        pause.kind = OutItem::Kind::Pause;
        pause.not_before = at;
        pause.duration = reply.gap;
        Queue(std::move(pause));
      }
      QueueBytes(reply.chunks[i], at, false);
    }
  }

  // Runs `actions`; false once one of them made the beltpack fall silent.
  bool QueueActions(const std::vector<Action>& actions, TimePoint at) {
    for (const Action& action : actions) {
      if (const auto* send = std::get_if<SendBytes>(&action)) {
        QueueBytes(send->bytes, at, true);
      } else if (const auto* pause = std::get_if<Pause>(&action)) {
        OutItem item;
        item.kind = OutItem::Kind::Pause;
        item.not_before = at;
        item.duration = pause->duration;
        Queue(std::move(item));
      } else if (const auto* chatter = std::get_if<Chatter>(&action)) {
        OutItem item;
        item.kind = OutItem::Kind::Chatter;
        item.bytes = chatter->bytes;
        item.not_before = at;
        item.interval = std::max(chatter->interval, Micros{1});
        item.forever = !chatter->duration.has_value();
        item.duration = chatter->duration.value_or(Micros::zero());
        Queue(std::move(item));
      } else if (const auto* hold = std::get_if<HoldUntilAll>(&action)) {
        hold->latch->Arrive();
        OutItem item;
        item.kind = OutItem::Kind::Hold;
        item.not_before = at;
        item.latch = hold->latch;
        Queue(std::move(item));
      } else {
        silent_ = true;
        return false;
      }
    }
    return true;
  }

  bool Matches(const Rule& rule, Trigger trigger, unsigned data_frame) const {
    if (rule.trigger == trigger) {
      return trigger != Trigger::OnDataFrame || rule.data_frame == data_frame;
    }
    return trigger == Trigger::OnDataFrame && rule.trigger == Trigger::OnEveryDataFrame;
  }

  // The rules at `trigger` around the simulator's own answer; false once silent.
  bool Respond(Trigger trigger, unsigned data_frame, TimePoint at,
               const std::function<void()>& own_answer) {
    bool replaced = false;
    for (const Rule& rule : config_.rules) {
      if (!Matches(rule, trigger, data_frame)) continue;
      if (rule.placement == Placement::Instead) replaced = true;
      if (rule.placement == Placement::Before && !QueueActions(rule.actions, at)) return false;
    }
    if (!replaced) {
      own_answer();
    } else {
      for (const Rule& rule : config_.rules) {
        if (Matches(rule, trigger, data_frame) && rule.placement == Placement::Instead &&
            !QueueActions(rule.actions, at)) {
          return false;
        }
      }
    }
    for (const Rule& rule : config_.rules) {
      if (Matches(rule, trigger, data_frame) && rule.placement == Placement::After &&
          !QueueActions(rule.actions, at)) {
        return false;
      }
    }
    return true;
  }

  // Writes what is due; gives the time of the next piece of work, if any is timed.
  std::optional<TimePoint> PumpOutput() {
    want_write_ = false;
    while (!out_.empty()) {
      TimePoint now = Clock::now();
      OutItem& item = out_.front();
      if (!item.started) {
        item.started = true;
        item.start = std::max(item.not_before, out_wire_free_);
        item.chatter_end = item.start + item.duration;
      }
      if (item.kind == OutItem::Kind::Pause) {
        out_wire_free_ = item.start + item.duration;
        out_.pop_front();
        continue;
      }
      if (item.kind == OutItem::Kind::Hold) {
        // The other simulators open the latch, so look again shortly.
        if (!item.latch->Open()) return now + std::chrono::milliseconds(1);
        out_wire_free_ = std::max(out_wire_free_, now);
        out_.pop_front();
        continue;
      }
      if (item.kind == OutItem::Kind::Chatter) {
        if (!item.forever && item.start >= item.chatter_end) {
          out_wire_free_ = std::max(out_wire_free_, item.chatter_end);
          out_.pop_front();
          continue;
        }
        // One piece now, the next an interval later.
        OutItem piece;
        piece.bytes = item.bytes;
        piece.not_before = item.start;
        item.start += item.interval;
        out_.push_front(std::move(piece));
        continue;
      }
      // Bytes: each leaves once it has fully crossed the simulated wire.
      const std::size_t total = item.bytes.size();
      std::size_t due = 0;
      if (Paced()) {
        due = BytesWithin(now - item.start, total);
      } else if (now >= item.start) {
        due = total;
      }
      if (due > item.written) {
        ssize_t n = ::write(master_, item.bytes.data() + item.written, due - item.written);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            want_write_ = true;
            return std::nullopt;
          }
          // EIO: no slave; the hang-up handling drops the output.
          hung_up_pending_ = true;
          return std::nullopt;
        }
        item.written += static_cast<std::size_t>(n);
        Update([&](SimulatorRecord& r) { r.bytes_sent += static_cast<std::uint64_t>(n); });
        if (item.written < due) {
          want_write_ = true;
          return std::nullopt;
        }
      }
      if (item.written < total) {
        // Wake for the next piece: at least a millisecond's worth, and the item's last byte
        // exactly on time.
        std::size_t piece = std::max<std::size_t>(
            1, BytesWithin(std::chrono::milliseconds(1), std::numeric_limits<std::size_t>::max()));
        std::size_t next = std::min(total, item.written + piece);
        return item.start + (Paced() ? WireTime(next) : Clock::duration::zero());
      }
      // Scheduled, not actual, end: later items keep to absolute deadlines.
      out_wire_free_ = item.start + WireTime(total);
      OutItem done = std::move(item);
      out_.pop_front();
      if (done.is_frame || done.progress || done.completes) {
        Update([&](SimulatorRecord& r) {
          if (done.is_frame) ++r.frames_sent;
          if (done.progress) r.progress_sent.push_back(*done.progress);
          if (done.completes) r.upgrade_complete_sent = true;
        });
      }
    }
    return std::nullopt;
  }

  // --- Input ---

  // --- Wire checks ---

  // Records the session's fault and fails it: nothing more is answered until a hang-up.
  void WireFault(std::string what) {
    Update([&](SimulatorRecord& r) { r.wire_faults.push_back(std::move(what)); });
    silent_ = true;
  }

  // Every line must be one of the product's three texts, and the wake text ends in two CRs.
  std::optional<std::string> TextLineFault(const std::string& line) {
    if (std::exchange(awaiting_wake_end_, false)) {
      if (line.empty()) return std::nullopt;
      return "the wake text \"NOT_A_COMMAND\\r\" was followed by " + Printable(line + "\r") +
             " instead of its second \\r";
    }
    if (line == "NOT_A_COMMAND") {
      awaiting_wake_end_ = true;
      return std::nullopt;
    }
    if (line == "boardconfig list" || line == "binarymode") return std::nullopt;
    return "unexpected text line " + Printable(line + "\r");
  }

  void CheckLineSettings() {
    line_checked_ = true;
    if (!config_.check_wire) return;
    termios tio{};
    if (::tcgetattr(master_, &tio) != 0) {
      WireFault(Failure("tcgetattr"));
      return;
    }
    if (std::string faults = LineSettingsFaults(tio, config_.breaks_ignored_allowed);
        !faults.empty()) {
      WireFault("line settings at open: " + faults);
    }
  }

  void HandleLine(const std::string& line, TimePoint at) {
    Update([&](SimulatorRecord& r) {
      r.text_lines.push_back(line);
      if (line == "NOT_A_COMMAND") ++r.wake_count;
      if (line == "boardconfig list") ++r.boardconfig_count;
      if (line == "binarymode") r.binary_mode_entered = true;
    });
    const TextConfig& text = config_.text;
    if (line == "NOT_A_COMMAND") {
      Respond(Trigger::AfterWake, 0, at, [&] { QueueReply(text.wake_reply, at); });
    } else if (line.empty()) {
      QueueReply(text.empty_line_reply, at);
    } else if (line == "boardconfig list") {
      Respond(Trigger::AfterBoardconfig, 0, at, [&] { QueueReply(text.boardconfig_reply, at); });
    } else if (line == "binarymode") {
      mode_ = Mode::Binary;
      Respond(Trigger::AfterBinarymode, 0, at, [&] { QueueReply(text.binarymode_reply, at); });
    } else {
      QueueReply(text.unknown_reply, at);
    }
  }

  static std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
  }

  static bool CrcOk(const Bytes& frame) {
    std::size_t body = frame.size() - 2;
    std::uint16_t stored =
        static_cast<std::uint16_t>(frame[body] | static_cast<std::uint16_t>(frame[body + 1]) << 8);
    return sim::Crc16(std::span(frame.data(), body)) == stored;
  }

  void HandleStartFrame(const Bytes& frame, TimePoint at) {
    StartFrameRecord start;
    std::copy_n(frame.begin() + 4, sim::kVersionInfoSize, start.version_info.begin());
    start.image_size = Get32(frame, 28);
    start.crc_ok = CrcOk(frame);
    session_ = Session{};
    session_.started = true;
    session_.image_size = start.image_size;
    Update([&](SimulatorRecord& r) {
      ++r.frames_received;
      r.start_frames.push_back(start);
      r.image.clear();
      r.upgrade_complete_sent = false;
    });
    const BinaryConfig& binary = config_.binary;
    Respond(Trigger::OnStartFrame, 0, at, [&] {
      QueueBytes(sim::GenericResponse(binary.start_ack_request_id, 1, 0), at, true);
      if (binary.send_flash_ready) QueueBytes(sim::FlashReady(), at, true);
    });
  }

  std::optional<std::uint8_t> NextProgress() {
    const BinaryConfig& binary = config_.binary;
    if (binary.progress_every == 0 || session_.data_frames % binary.progress_every != 0) {
      return std::nullopt;
    }
    if (binary.progress_percents.empty()) {
      std::uint64_t share =
          session_.image_size == 0 ? 100 : session_.received * 100 / session_.image_size;
      return static_cast<std::uint8_t>(std::min<std::uint64_t>(share, 255));
    }
    if (session_.reports >= binary.progress_percents.size()) return std::nullopt;
    return binary.progress_percents[session_.reports++];
  }

  void QueueProgress(std::uint8_t percent, TimePoint at) {
    OutItem item;
    item.bytes = sim::ProgressUpdate(config_.binary.progress_stage, percent,
                                     config_.binary.progress_success);
    item.not_before = at;
    item.is_frame = true;
    item.progress = percent;
    Queue(std::move(item));
  }

  void HandleDataFrame(const Bytes& frame, TimePoint at) {
    DataFrameRecord data;
    data.sequence = Get32(frame, 4);
    data.data.assign(frame.begin() + 12, frame.end() - 2);
    data.crc_ok = CrcOk(frame);
    ++session_.data_frames;
    session_.received += data.data.size();
    Update([&](SimulatorRecord& r) {
      ++r.frames_received;
      r.image.insert(r.image.end(), data.data.begin(), data.data.end());
      r.data_frames.push_back(std::move(data));
    });
    const BinaryConfig& binary = config_.binary;
    bool more = Respond(Trigger::OnDataFrame, session_.data_frames, at, [&] {
      std::optional<std::uint8_t> progress = NextProgress();
      if (progress && binary.progress_before_ack) QueueProgress(*progress, at);
      QueueBytes(sim::GenericResponse(binary.data_ack_request_id, binary.data_ack_nack, 0), at,
                 true);
      if (progress && !binary.progress_before_ack) QueueProgress(*progress, at);
    });
    if (more && session_.started && session_.received >= session_.image_size) {
      session_ = Session{};
      mode_ = Mode::Text;
      Respond(Trigger::BeforeComplete, 0, at, [&] {
        if (!binary.send_complete) return;
        OutItem item;
        item.bytes = sim::UpgradeComplete(binary.complete_status);
        item.not_before = at;
        item.is_frame = true;
        item.completes = true;
        Queue(std::move(item));
      });
    }
  }

  // Takes every complete line or frame off the input.
  void ParseInput() {
    while (!silent_ && !in_.empty()) {
      std::size_t unit = 0;
      if (mode_ == Mode::Text) {
        auto cr = std::find(in_.begin(), in_.end(), std::uint8_t{'\r'});
        if (cr == in_.end()) return;
        unit = static_cast<std::size_t>(cr - in_.begin()) + 1;
      } else {
        if (in_.size() < 4) return;
        if (config_.check_wire && (in_[0] != 0x7B || in_[1] != 0x01)) {
          WireFault("a frame that does not begin with 7B 01: " +
                    Printable(std::string(in_.begin(), in_.begin() + 4)));
          break;
        }
        std::uint16_t id = static_cast<std::uint16_t>(in_[2] | in_[3] << 8);
        if (id == sim::kIdUpgradeStart) {
          unit = sim::kStartFrameSize;
        } else if (id == sim::kIdUpgradeData) {
          if (in_.size() < 12) return;
          unit = sim::kDataFrameOverhead + Get32(in_, 8);
        } else {
          unit = 4;
        }
        if (in_.size() < unit) return;
      }
      TimePoint at = AnswerTime(in_times_.front(), unit);
      Bytes bytes(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(unit));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(unit));
      in_times_.erase(in_times_.begin(), in_times_.begin() + static_cast<std::ptrdiff_t>(unit));
      if (mode_ == Mode::Text) {
        std::string line(bytes.begin(), bytes.end() - 1);
        if (config_.check_wire) {
          if (auto fault = TextLineFault(line)) {
            WireFault(std::move(*fault));
            break;
          }
        }
        HandleLine(line, at);
      } else {
        std::uint16_t id = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
        if (id == sim::kIdUpgradeStart) {
          HandleStartFrame(bytes, at);
        } else if (id == sim::kIdUpgradeData) {
          HandleDataFrame(bytes, at);
        } else {
          Update([&](SimulatorRecord& r) {
            ++r.frames_received;
            r.other_frame_ids.push_back(id);
          });
        }
      }
    }
    if (silent_) {
      in_.clear();
      in_times_.clear();
    }
  }

  // Reads what the slave wrote; false when the slave is gone.
  bool ReadInput() {
    std::uint8_t buffer[4096];
    for (;;) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        TimePoint now = Clock::now();
        Update([&](SimulatorRecord& r) { r.bytes_received += static_cast<std::uint64_t>(n); });
        // The user has configured the port before its first byte.
        if (!line_checked_) CheckLineSettings();
        if (!silent_) {
          in_.insert(in_.end(), buffer, buffer + n);
          in_times_.insert(in_times_.end(), static_cast<std::size_t>(n), now);
        }
        // A short read took everything there was; asking again would only say so.
        if (static_cast<std::size_t>(n) < sizeof buffer) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // EIO (or end of file): no slave open
    }
  }

  void HangUp(bool count) {
    if (config_.check_wire && awaiting_wake_end_ && !silent_) {
      Update([](SimulatorRecord& r) {
        r.wire_faults.push_back("the wake text ended without its second \\r");
      });
    }
    awaiting_wake_end_ = false;
    line_checked_ = false;
    out_.clear();
    in_.clear();
    in_times_.clear();
    mode_ = Mode::Text;
    silent_ = false;
    session_ = Session{};
    in_wire_free_ = TimePoint{};
    out_wire_free_ = TimePoint{};
    hung_up_pending_ = false;
    slave_open_ = false;
    if (count) {
      Update([](SimulatorRecord& r) {
        ++r.hangups;
        r.bytes_received_at_hangup = r.bytes_received;
      });
    }
    // A reopen may have come between the hang-up and the drain; its event is gone then.
    DrainNotify();
    slave_open_ = !MasterHungUp();
  }

  void DrainNotify() {
    if (notify_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    while (::read(notify_, buffer, sizeof buffer) > 0) {
    }
  }

  // True when the master reports that no slave is open.
  bool MasterHungUp() {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
  }

  void Run() {
    // The slave starts closed: wait for the first open without counting a hang-up.
    slave_open_ = !MasterHungUp();
    for (;;) {
      std::optional<TimePoint> next = PumpOutput();
      if (hung_up_pending_) {
        HangUp(true);
        continue;
      }

      pollfd fds[2];
      fds[0] = pollfd{wake_, POLLIN, 0};
      nfds_t count = 1;
      if (slave_open_) {
        fds[1] = pollfd{master_, static_cast<short>(POLLIN | (want_write_ ? POLLOUT : 0)), 0};
        count = 2;
      } else if (notify_ >= 0) {
        fds[1] = pollfd{notify_, POLLIN, 0};
        count = 2;
      } else if (!next) {
        // No inotify: look for the slave's open every few milliseconds.
        next = Clock::now() + std::chrono::milliseconds(5);
      }

      // A sleeping thread wakes late by the scheduler's latency, and a paced wire must not
      // be late: sleep until shortly before a deadline, then spin the rest of the way.
      if (next && Paced()) {
        const TimePoint spin_from = *next - kSpinWindow;
        if (Clock::now() >= spin_from) {
          while (Clock::now() < *next) {
          }
          continue;
        }
        next = spin_from;
      }

      timespec timeout{};
      timespec* timeout_ptr = nullptr;
      if (next) {
        auto left = std::max(*next - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout_ptr = &timeout;
      }
      int ready = ::ppoll(fds, count, timeout_ptr, nullptr);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents) return;  // stop requested

      if (slave_open_) {
        if (count == 2 && fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          // The user closed the port. By the time this thread sees that, the port may be
          // open again with a new session's first bytes waiting ("binarymode" right after
          // ClearBuffer's close): the old session ends before anything more is read, so
          // those bytes start the new one instead of being parsed in the old one and then
          // dropped with it. (Users wait for their answers before they close, so an old
          // session seldom leaves bytes unread.)
          if (fds[1].revents & POLLHUP) {
            // While no slave is open, what the master still holds was on the wire before the
            // close (a frame an aborted upgrade left unanswered, a wake text whose drain was
            // cut short): the session that ends with the close takes it.
            if (fds[1].revents & POLLIN) {
              ReadInput();
              ParseInput();
            }
            HangUp(true);
            if (!slave_open_) continue;
          }
          const bool alive = ReadInput();
          ParseInput();
          if (!alive) HangUp(true);
        }
      } else if (notify_ < 0 || (count == 2 && fds[1].revents)) {
        DrainNotify();
        slave_open_ = !MasterHungUp();
      }
    }
  }

  struct Session {
    bool started = false;
    std::uint32_t image_size = 0;
    std::uint64_t received = 0;
    unsigned data_frames = 0;
    std::size_t reports = 0;
  };

  const SimulatorConfig config_;
  const UniqueFd master_fd_;
  const UniqueFd wake_fd_;
  const UniqueFd notify_fd_;
  // The descriptors above, as the thread uses them.
  const int master_;
  const int wake_;
  const int notify_;
  const std::string port_name_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SimulatorRecord record_;

  // Owned by the thread.
  Mode mode_ = Mode::Text;
  bool silent_ = false;
  bool slave_open_ = false;
  bool want_write_ = false;
  bool hung_up_pending_ = false;
  bool awaiting_wake_end_ = false;  // "NOT_A_COMMAND\r" came; its second CR is due
  bool line_checked_ = false;       // the tty's settings were checked in this session
  Session session_;
  Bytes in_;
  std::vector<TimePoint> in_times_;
  TimePoint in_wire_free_{};
  TimePoint out_wire_free_{};
  std::deque<OutItem> out_;

  std::thread thread_;
};

tl::expected<std::unique_ptr<BeltpackSimulator>, std::string> BeltpackSimulator::Start(
    SimulatorConfig config) {
  int master_fd = -1;
  int slave_fd = -1;
  char name[256] = {};
  if (::openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) {
    return tl::unexpected(Failure("openpty"));
  }
  UniqueFd master(master_fd);
  std::string port = name;
  // The slave keeps the system's default settings, so that the code under test has to set
  // every one it needs; it is closed so that the code under test can open it exclusively.
  ::close(slave_fd);
  const int flags = ::fcntl(master.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(master.Get(), F_SETFD, FD_CLOEXEC) != 0) {
    return tl::unexpected(Failure("fcntl"));
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return tl::unexpected(Failure("eventfd"));
  // Opens of the slave wake the thread while no slave is open (the master then only reports
  // a hang-up). Without inotify the thread looks every few milliseconds instead.
  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notify.Valid() && ::inotify_add_watch(notify.Get(), port.c_str(), IN_OPEN) < 0) {
    notify.Reset();
  }

  return std::unique_ptr<BeltpackSimulator>(new BeltpackSimulator(std::make_unique<Impl>(
      std::move(config), std::move(master), std::move(wake), std::move(notify), std::move(port))));
}

BeltpackSimulator::BeltpackSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BeltpackSimulator::~BeltpackSimulator() = default;

const std::string& BeltpackSimulator::PortName() const {
  return impl_->PortName();
}

SimulatorRecord BeltpackSimulator::Record() const {
  return impl_->Record();
}

bool BeltpackSimulator::WaitUntil(const std::function<bool(const SimulatorRecord&)>& done,
                                  std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(done, timeout);
}

bool BeltpackSimulator::WaitForUpgradeDone(std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([](const SimulatorRecord& r) { return r.upgrade_complete_sent; },
                          timeout);
}

}  // namespace kvu::test
