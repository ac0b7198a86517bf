#pragma once

// A simulated beltpack on a pseudo-terminal pair. The code under test opens PortName() (the
// slave, /dev/pts/N) exactly as it would open a real beltpack's port; the simulator plays the
// beltpack on the master side, on a thread of its own:
//
//   text mode    lines end in CR. "NOT_A_COMMAND" gets the wake reply, an empty line (the
//                wake text's second CR) the empty-line reply, "boardconfig list" the board
//                configuration, "binarymode" the binarymode reply, after which the input is
//                read as frames. Any other line gets the unknown-command reply.
//   binary mode  the start frame (0x0102) is acknowledged with a generic response and
//                followed by flash-ready; every data frame (0x0103) is acknowledged, with a
//                progress report every k-th frame; once image_size bytes have arrived the
//                upgrade-complete frame follows and the beltpack is back in text mode.
//
// Faults are scripted as rules: at a trigger (after the wake reply, on data frame 5, ...)
// a list of actions runs before, instead of, or after the simulator's own answer. Output is
// one queue: an answer goes out only after everything queued before it (chatter included).
// Received frames with a wrong checksum are answered as usual (crc_ok tells), and a refusal
// does not end the session: the simulator answers whatever comes next.
//
// The wire is checked as a real beltpack would notice it (unless check_wire is off): every
// text line must be one of the product's, byte for byte ("NOT_A_COMMAND" with both its
// carriage returns, "boardconfig list", "binarymode"), every frame must begin with 7B 01, and
// at each open the tty must be set to 115200 baud, 8 data bits, no parity, 1 stop bit, RTS/CTS
// and raw. The first fault of a session is recorded in wire_faults and fails the session: the
// beltpack falls silent until the next hang-up. The pty is left at the system's defaults
// (38400 baud, no flow control, cooked) until the code under test configures it.
//
// The simulator encodes and checks frames itself (own CRC), independent of the code under
// test. It records everything it received; accessors return copies and may be called from
// any thread.
//
// Port lifetime: the simulator never holds the slave open, so the access layer's exclusive
// open works as on a real port. The code under test may close and reopen the port any number
// of times. A close (hang-up) drops pending output and partly received input, ends a binary
// session and a FallSilent, and returns the beltpack to text mode; records, counters and
// rules persist. A close followed by a reopen faster than the simulator's thread notices it
// goes unnoticed; that changes nothing while both sides are in text mode.
//
// Typical use:
//   auto sim = BeltpackSimulator::Start(SimulatorConfig::GoodUpgrade(/*progress_every=*/4));
//   ASSERT_TRUE(sim) << sim.error();
//   ... DoUpgrade((*sim)->PortName(), ...) ...
//   EXPECT_EQ((*sim)->Record().image, file_bytes);

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace kvu::test {

using Bytes = std::vector<std::uint8_t>;
using Micros = std::chrono::microseconds;

Bytes ToBytes(std::string_view text);

// Frame encoding of the simulator's own, with correct checksums (CRC-16/IBM-3740, stored
// little-endian after the frame's other bytes).
namespace sim {

inline constexpr std::uint16_t kIdGenericResponse = 0x0001;
inline constexpr std::uint16_t kIdHeaderOnly = 0x0002;
inline constexpr std::uint16_t kIdUpgradeEnded = 0x0003;
inline constexpr std::uint16_t kIdVersionResponse = 0x0101;
inline constexpr std::uint16_t kIdUpgradeStart = 0x0102;
inline constexpr std::uint16_t kIdUpgradeData = 0x0103;
inline constexpr std::uint16_t kIdUpgradeComplete = 0x0104;
inline constexpr std::uint16_t kIdProgressUpdate = 0x0105;
inline constexpr std::uint16_t kIdFlashReady = 0x0107;

inline constexpr std::size_t kStartFrameSize = 34;
inline constexpr std::size_t kDataFrameOverhead = 14;  // header, sequence, length, checksum
inline constexpr std::size_t kVersionInfoSize = 24;

using VersionBytes = std::array<std::uint8_t, kVersionInfoSize>;

std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

// Frames a beltpack sends.
Bytes GenericResponse(std::uint16_t request_id, std::uint8_t ack_nack, std::uint16_t reason);
Bytes ProgressUpdate(std::uint8_t stage, std::uint8_t percent_complete, std::uint8_t success);
Bytes FlashReady();
Bytes UpgradeComplete(std::uint8_t status);
Bytes UpgradeEnded();  // header only, id 0x0003
Bytes HeaderOnly(std::uint16_t id);
Bytes VersionResponse(std::uint8_t active_bank, const VersionBytes& bank1,
                      const VersionBytes& bank2);

// Frames the application sends, for tests that drive the simulator by hand.
Bytes UpgradeStart(const VersionBytes& version_info, std::uint32_t image_size);
Bytes UpgradeData(std::uint32_t sequence, std::span<const std::uint8_t> data);

// The same frame with its checksum inverted, so that it is wrong.
Bytes WithBadCrc(Bytes frame);

}  // namespace sim

// One reply in text mode: chunks of raw bytes (any bytes, invalid UTF-8 included), each
// written on its own with `gap` between them. No chunks: no reply.
struct TextReply {
  std::vector<Bytes> chunks;
  Micros gap{0};

  static TextReply Silent() { return {}; }
  static TextReply Of(std::string_view text);
  // `text` cut at the given byte offsets (ascending), e.g. in the middle of a two-byte
  // character.
  static TextReply Split(std::string_view text, const std::vector<std::size_t>& cuts, Micros gap);
};

// A plausible "boardconfig list" reply whose id line reads "uniqueId=" followed by
// `unique_id` (given as UTF-8, so Arabic-Indic digits work too).
TextReply BoardconfigReply(std::string_view unique_id);
// A "boardconfig list" reply without any "uniqueId=" line.
TextReply BoardconfigReplyWithoutId();

inline constexpr std::string_view kDefaultWakeReply = "\r\nERROR: unknown command\r\n> ";
inline constexpr std::string_view kDefaultPrompt = "\r\n> ";

struct TextConfig {
  TextReply wake_reply = TextReply::Of(kDefaultWakeReply);  // to "NOT_A_COMMAND"
  TextReply empty_line_reply = TextReply::Silent();         // to "" (e.g. kDefaultPrompt)
  TextReply boardconfig_reply = BoardconfigReply("00123");  // to "boardconfig list"
  TextReply binarymode_reply = TextReply::Silent();         // to "binarymode", before switching
  TextReply unknown_reply = TextReply::Silent();            // to any other line
};

struct BinaryConfig {
  std::uint16_t start_ack_request_id = 0x0102;
  bool send_flash_ready = true;  // after the start frame's acknowledgement
  std::uint16_t data_ack_request_id = 0x0103;
  std::uint8_t data_ack_nack = 1;
  // A progress report after every progress_every-th data frame; 0: none.
  unsigned progress_every = 0;
  // Percentages of the reports in order (any uint8, 150 included); when the list runs out no
  // more reports are sent. Empty: each report gives the share of image_size received so far.
  std::vector<std::uint8_t> progress_percents;
  std::uint8_t progress_stage = 2;
  std::uint8_t progress_success = 1;
  bool progress_before_ack = false;  // the report goes before the data frame's ack
  bool send_complete = true;         // upgrade-complete after the last image byte
  std::uint8_t complete_status = 0;
};

// Bytes move at 10 bits per byte in both directions when baud_rate is set: a frame or line of
// N bytes counts as arrived N * 10 / baud_rate seconds after its first byte (and not before
// the previous one has fully arrived), and sent bytes leave on the same schedule, measured
// against absolute deadlines.
struct Pacing {
  std::uint32_t baud_rate = 0;  // 0: as fast as the pty takes them
  Micros processing_delay{0};   // between a frame or line arriving and its answer
};

// --- Scripted behaviour -------------------------------------------------------------------

enum class Trigger {
  AfterWake,         // "NOT_A_COMMAND" received
  AfterBoardconfig,  // "boardconfig list" received
  AfterBinarymode,   // "binarymode" received (input is read as frames from there on)
  OnStartFrame,      // a start frame received
  OnDataFrame,       // the Rule::data_frame-th data frame of the session (1 = first)
  OnEveryDataFrame,  // every data frame
  BeforeComplete,    // the last image byte has arrived; the upgrade-complete frame is due
};

// Where a rule's actions go relative to the simulator's own answer at the trigger (the text
// reply; start ack + flash-ready; data ack + progress; upgrade-complete). With `Instead` the
// actions take that answer's place.
enum class Placement { Before, Instead, After };

struct SendBytes {  // raw bytes: a frame from sim::, text, garbage, a truncated frame
  Bytes bytes;
};
struct Pause {  // nothing is sent meanwhile; input is still read
  Micros duration{0};
};
struct Chatter {  // `bytes` every `interval`, for `duration` or, when unset, until a hang-up
  Bytes bytes = ToBytes(".");
  Micros interval{std::chrono::milliseconds(20)};
  std::optional<Micros> duration;
};
struct FallSilent {};  // from here on nothing is answered or sent until the next hang-up

// Shared by several simulators: opens once `expected` of them have arrived.
class ArrivalLatch {
 public:
  explicit ArrivalLatch(int expected) : left_(expected) {}
  void Arrive() { left_.fetch_sub(1); }
  bool Open() const { return left_.load() <= 0; }

 private:
  std::atomic<int> left_;
};
// Counts this beltpack in at the trigger, then sends nothing until the latch is open; input
// is still read. Shows that several ports are being talked to at the same time.
struct HoldUntilAll {
  std::shared_ptr<ArrivalLatch> latch;
};

using Action = std::variant<SendBytes, Pause, Chatter, FallSilent, HoldUntilAll>;

struct Rule {
  Trigger trigger = Trigger::OnStartFrame;
  unsigned data_frame = 0;  // for OnDataFrame
  Placement placement = Placement::Before;
  std::vector<Action> actions;
};

// Rules for the common faults.
Rule RefuseStart(std::uint8_t ack_nack, std::uint16_t reason,
                 std::uint16_t request_id = sim::kIdUpgradeStart);
Rule RefuseData(unsigned data_frame, std::uint16_t request_id, std::uint8_t ack_nack,
                std::uint16_t reason);
Rule ProgressBeforeStartAck(std::uint8_t percent);
Rule ZeroRequestIdBeforeStartAck(std::uint8_t ack_nack = 1);  // generic response, request_id 0
Rule FlashReadyBeforeStartAck();
// The rules below act at `trigger`; `data_frame` only matters for OnDataFrame.
Rule EndUpgradeAt(Trigger trigger, unsigned data_frame = 0);  // 0x0003 instead of the answer
Rule FallSilentAt(Trigger trigger, unsigned data_frame = 0);
// The first `count` bytes of `frame` instead of the answer, then silence.
Rule StopMidFrameAt(Trigger trigger, unsigned data_frame, Bytes frame, std::size_t count);
Rule SendAt(Trigger trigger, unsigned data_frame, Placement placement, Bytes bytes);
// Text chatter after the answer at a text trigger (or any other), e.g. after "binarymode".
Rule KeepTalkingAt(Trigger trigger, Chatter chatter);

struct SimulatorConfig {
  TextConfig text;
  BinaryConfig binary;
  Pacing pacing;
  std::vector<Rule> rules;  // applied in order when several match
  // Off for tests that drive the simulator with lines or settings of their own.
  bool check_wire = true;
  // Whether a tty that ignores break conditions (IGNBRK) still counts as raw. Wine sets it on
  // every serial port it opens, and Win32 has no call that clears it; on a line that carries
  // no breaks it changes no byte.
  bool breaks_ignored_allowed = false;

  // A beltpack that answers everything and completes the upgrade.
  static SimulatorConfig GoodUpgrade(unsigned progress_every = 0);
};

// --- Records ------------------------------------------------------------------------------

struct StartFrameRecord {
  sim::VersionBytes version_info{};
  std::uint32_t image_size = 0;
  bool crc_ok = false;
};

struct DataFrameRecord {
  std::uint32_t sequence = 0;
  Bytes data;  // `length` bytes
  bool crc_ok = false;
};

struct SimulatorRecord {
  std::vector<std::string> text_lines;  // every line received, without its CR ("" included)
  unsigned wake_count = 0;              // "NOT_A_COMMAND" lines
  unsigned boardconfig_count = 0;
  bool binary_mode_entered = false;
  std::vector<StartFrameRecord> start_frames;  // every start frame, in order
  std::vector<DataFrameRecord> data_frames;    // every data frame, in order
  Bytes image;  // data of the data frames since the last start frame, concatenated
  std::vector<std::uint16_t> other_frame_ids;  // received frames of any other id
  std::vector<std::uint8_t> progress_sent;     // percentages of the reports sent by default
  bool upgrade_complete_sent = false;          // since the last start frame
  unsigned hangups = 0;                        // slave closes noticed
  // bytes_received when the last close was noticed: once it covers everything a user wrote,
  // the record holds that user's whole session (a close and a quick reopen may count as one).
  std::uint64_t bytes_received_at_hangup = 0;
  // What the beltpack found wrong on the wire, one entry per failed session.
  std::vector<std::string> wire_faults;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_sent = 0;     // own frames plus SendBytes actions
  std::uint64_t bytes_received = 0;  // everything read from the pty
  std::uint64_t bytes_sent = 0;      // everything written to the pty
};

class BeltpackSimulator {
 public:
  // Opens the pty pair and starts the thread. Fails with a text naming the failed call.
  static tl::expected<std::unique_ptr<BeltpackSimulator>, std::string> Start(
      SimulatorConfig config = {});

  // Stops and joins the thread and closes the master (the slave then reads end-of-file).
  ~BeltpackSimulator();
  BeltpackSimulator(const BeltpackSimulator&) = delete;
  BeltpackSimulator& operator=(const BeltpackSimulator&) = delete;

  // The slave's path, e.g. /dev/pts/3: the port name the code under test opens.
  const std::string& PortName() const;

  SimulatorRecord Record() const;

  // Waits until `done` holds for the record (checked at once and after every change), or
  // the timeout passes; gives whether it holds.
  bool WaitUntil(const std::function<bool(const SimulatorRecord&)>& done,
                 std::chrono::milliseconds timeout) const;
  bool WaitForUpgradeDone(std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  explicit BeltpackSimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvu::test
