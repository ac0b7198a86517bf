// The termios backend against real pseudo-terminals; the master side plays the beltpack.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"
#include "support/faulty_ports.h"

namespace kvu::serial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AcceptNothing;
using test::FaultyPorts;
using test::PortFault;
using test::PortOp;

const PortSettings kSettings{.flow_control = FlowControl::Hardware};

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A pseudo-terminal whose slave is closed again, so the access layer is its only user.
class Pty {
 public:
  Pty() {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) == 0) {
      name_ = ::ttyname(slave);
      ::close(slave);
    }
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Name() const { return name_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void Send(std::string_view text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything that arrives until nothing has come for `quiet`.
  std::string Received(std::chrono::milliseconds quiet = 100ms) const {
    std::string got;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      char chunk[256];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string name_;
};

std::unique_ptr<SerialPort> OpenOrFail(PortOpener& ports, const std::string& name,
                                       Milliseconds timeout) {
  auto port = ports.Open(name, kSettings, timeout);
  EXPECT_TRUE(port.has_value()) << name << ": " << port.error().Debug();
  return port ? std::move(*port) : nullptr;
}

enum class Who { ThisProcess, OtherProcess, OtherUser };

// "opened", or the description of the failed open, made by `who`.
std::string TryOpen(const std::string& name, Who who) {
  const auto open = [&] {
    auto port = SystemPorts().Open(name, kSettings, 100ms);
    return port ? std::string("opened") : port.error().Description();
  };
  if (who == Who::ThisProcess) return open();
  const pid_t child = ::fork();
  if (child == 0) {
    // An unprivileged user meets TIOCEXCL in open() itself; root gets past it to flock().
    if (who == Who::OtherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string result = open();
    ::_exit(result == "opened" ? 0 : result == kAccessDenied ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code == 0   ? "opened"
         : code == 1 ? std::string(kAccessDenied)
                     : "child exit " + std::to_string(code);
}

TEST(PosixSerialPort, HeldPortRefusesEveryOtherOpenUntilClosed) {
  std::vector<std::pair<Who, const char*>> whos = {{Who::ThisProcess, "this process"},
                                                   {Who::OtherProcess, "other process"}};
  if (::getuid() == 0) whos.emplace_back(Who::OtherUser, "other user");
  for (const auto& [who, label] : whos) {
    SCOPED_TRACE(label);
    Pty pty;
    ASSERT_EQ(::chmod(pty.Name().c_str(), 0666), 0);
    auto first = OpenOrFail(SystemPorts(), pty.Name(), 100ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(TryOpen(pty.Name(), who), kAccessDenied);
    // Still refused: the failed open must not have undone the first one's hold.
    EXPECT_EQ(TryOpen(pty.Name(), who), kAccessDenied);
    first.reset();
    EXPECT_EQ(TryOpen(pty.Name(), who), "opened");
  }
}

void IgnoreSignal(int) {}

TEST(PosixSerialPort, SilentReadTimesOutAfterTheTimeoutInForce) {
  struct Case {
    Milliseconds open_timeout;
    std::optional<Milliseconds> set_timeout;
    bool interrupted;  // signals keep breaking into the wait
  };
  struct sigaction ignore {};
  ignore.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, nullptr), 0);
  const Case cases[] = {
      {200ms, std::nullopt, false}, {200ms, 500ms, false}, {300ms, std::nullopt, true}};
  for (const Case& c : cases) {
    const Milliseconds expected = c.set_timeout.value_or(c.open_timeout);
    SCOPED_TRACE(std::to_string(expected.count()) + (c.interrupted ? " ms, interrupted" : " ms"));
    Pty pty;
    auto port = OpenOrFail(SystemPorts(), pty.Name(), c.open_timeout);
    ASSERT_TRUE(port);
    if (c.set_timeout) {
      ASSERT_TRUE(port->SetTimeout(*c.set_timeout));
    }
    std::atomic<bool> done = false;
    std::thread interrupter;
    if (c.interrupted) {
      interrupter = std::thread([&, reader = ::pthread_self()] {
        for (int i = 0; i < 200 && !done; ++i) {
          ::pthread_kill(reader, SIGUSR1);
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    std::uint8_t buffer[128];
    const auto start = Clock::now();
    auto got = port->Read(buffer);
    const auto elapsed = Clock::now() - start;
    done = true;
    if (interrupter.joinable()) interrupter.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), IoError::TimedOut()) << got.error().Debug();
    EXPECT_GE(elapsed, expected * 0.8);
    EXPECT_LE(elapsed, expected * 1.2);
  }
}

TEST(PosixSerialPort, BytesPassUnchangedBothWays) {
  Pty pty;
  auto port = OpenOrFail(SystemPorts(), pty.Name(), 2000ms);
  ASSERT_TRUE(port);
  // Bytes a cooked tty would translate, swallow or act on.
  const std::string special("\r\n\0\x03\x04\x11\x13\x7f\xff", 9);
  const std::string out = special + std::string(300, 'a');
  ASSERT_TRUE(port->WriteAll(Bytes(out)));
  ASSERT_TRUE(port->Flush());
  EXPECT_EQ(pty.Received(), out);

  // A read returns with what has come, long before its buffer is full or its time is up.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    pty.Send(special);
  });
  std::uint8_t buffer[128];
  const auto start = Clock::now();
  auto got = port->Read(buffer);
  late.join();
  ASSERT_TRUE(got) << got.error().Debug();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), special);
  EXPECT_LT(Clock::now() - start, 1000ms);

  // ReadExact keeps reading across chunks that arrive apart.
  std::thread trickle([&] {
    for (const char* chunk : {"abc", "defg", "h"}) {
      pty.Send(chunk);
      std::this_thread::sleep_for(30ms);
    }
  });
  std::uint8_t eight[8];
  auto exact = port->ReadExact(eight);
  trickle.join();
  ASSERT_TRUE(exact) << exact.error().Debug();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(eight), 8), "abcdefgh");
}

// The slave side's input queue, as seen through a descriptor of the test's own that is opened
// before the port and never read from.
class InputQueue {
 public:
  explicit InputQueue(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~InputQueue() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Waits until the driver holds `count` bytes for the port to read; gives whether it did.
  bool WaitFor(int count, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int queued = 0;
      if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) return false;
      if (queued >= count) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }

 private:
  int fd_;
};

// The port takes more off the driver than one read asks for; what it holds must behave like
// bytes still waiting in the driver: handed out in order, and dropped by an input discard.
TEST(PosixSerialPort, BytesTakenAheadAreHandedOutInOrderAndDiscardedWithTheInput) {
  Pty pty;
  const InputQueue input(pty.Name());
  auto port = OpenOrFail(SystemPorts(), pty.Name(), 200ms);
  ASSERT_TRUE(port);
  pty.Send("0123456789");
  ASSERT_TRUE(input.WaitFor(10));
  std::uint8_t four[4];
  ASSERT_TRUE(port->ReadExact(four));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "0123");
  std::uint8_t rest[128];
  auto got = port->Read(std::span(rest).first(3));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), *got), "456");

  // An output discard leaves what was received; an input discard drops it.
  ASSERT_TRUE(port->Discard(Buffer::Output));
  got = port->Read(std::span(rest).first(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(rest[0], '7');
  ASSERT_TRUE(port->Discard(Buffer::Input));
  got = port->Read(rest);
  ASSERT_FALSE(got) << std::string(reinterpret_cast<char*>(rest), *got);
  EXPECT_EQ(got.error().Kind(), IoErrorKind::TimedOut);

  pty.Send("ab");
  ASSERT_TRUE(input.WaitFor(2));
  ASSERT_TRUE(port->Discard(Buffer::All));
  got = port->Read(rest);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), IoErrorKind::TimedOut);
}

TEST(PosixSerialPort, LostBeltpackFailsIoWithoutWaitingOutTheTimeout) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    Pty pty;
    auto port = OpenOrFail(SystemPorts(), pty.Name(), 2000ms);
    ASSERT_TRUE(port);
    pty.CloseMaster();
    std::uint8_t buffer[16] = {};
    const auto start = Clock::now();
    auto result = write ? port->Write(buffer) : port->Read(buffer);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Kind(), IoErrorKind::TimedOut) << result.error().Debug();
    EXPECT_LT(Clock::now() - start, 1000ms);
  }
}

TEST(PosixSerialPort, RefusesWhatIsNoSerialPortWithoutTouchingIt) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("kvu_serial_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "firmware.bxf";
  std::ofstream(file) << "untouched";
  const fs::file_time_type old_time = fs::last_write_time(file) - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const SerialError not_serial(SerialErrorKind::InvalidInput, "Not a serial port");
  const SerialError missing(SerialErrorKind::Io, "No such file or directory",
                            IoErrorKind::NotFound);
  struct Case {
    std::string name;
    SerialError expected;
  };
  const Case cases[] = {
      {file.string(), not_serial},
      {dir.string(), not_serial},
      {fifo.string(), not_serial},
      {"/dev/null", not_serial},
      {"null", not_serial},  // a bare name is looked up in /dev
      {(dir / "ttyACM9").string(), missing},
      {"ttyKVU_none", missing},
  };
  for (const Case& c : cases) {
    auto port = SystemPorts().Open(c.name, kSettings, 100ms);
    ASSERT_FALSE(port) << c.name;
    EXPECT_EQ(port.error(), c.expected) << c.name << ": " << port.error().Debug();
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  EXPECT_EQ(fs::last_write_time(file), old_time);
  fs::remove_all(dir);
}

// The steps of a port's typical life, each through the layer under test.
enum Step { Open, DiscardAll, SetDtr, DiscardInput, SetTimeout, Write, Flush, Read1, Read2 };
constexpr Step kSteps[] = {Open,  DiscardAll, SetDtr, DiscardInput, SetTimeout,
                           Write, Flush,      Read1,  Read2};
const char* const kStepNames[] = {"Open",  "Discard", "SetDtr", "Discard", "SetTimeout",
                                  "Write", "Flush",   "Read",   "Read"};

TEST(FaultyPorts, FailsTheChosenCallInsteadOfMakingIt) {
  const IoError eio = IoError::FromSystem(EIO);
  const SerialError serial_error = SerialError::FromSystem(EIO);
  struct Case {
    PortFault fault;
    Step fails_at;  // Read2 + 1 for none
    std::string text;
  };
  const Case cases[] = {
      {{.op = PortOp::Open, .failure = SerialError::Busy()}, Open, "Access is denied."},
      {{.op = PortOp::Discard, .failure = serial_error}, DiscardAll, serial_error.Plain()},
      {{.op = PortOp::Discard, .failure = serial_error, .buffer = Buffer::Input},
       DiscardInput,
       serial_error.Plain()},
      {{.op = PortOp::SetDtr, .failure = serial_error}, SetDtr, serial_error.Plain()},
      {{.op = PortOp::SetTimeout, .failure = serial_error}, SetTimeout, serial_error.Plain()},
      {{.op = PortOp::Write, .failure = eio}, Write, eio.Plain()},
      {{.op = PortOp::Write, .failure = AcceptNothing{}}, Write, "failed to write whole buffer"},
      {{.op = PortOp::Flush, .failure = eio}, Flush, eio.Plain()},
      {{.op = PortOp::Read, .call = 2, .failure = IoError::TimedOut()},
       Read2,
       "Operation timed out"},
      {{.op = PortOp::Read, .call = 3, .failure = eio}, Step(Read2 + 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(test::OpName(c.fault.op)) + " call " + std::to_string(c.fault.call));
    Pty pty;
    FaultyPorts ports(SystemPorts(), {c.fault});
    std::unique_ptr<SerialPort> port;
    std::string text;
    int done = 0;
    // Runs a step; false when it failed, with its failure's plain form in `text`.
    auto run = [&](Step step) -> bool {
      const auto fail = [&](const auto& error) { return text = error.Plain(), false; };
      std::uint8_t byte = 0;
      switch (step) {
        case Open: {
          auto opened = ports.Open(pty.Name(), kSettings, 500ms);
          if (!opened) return fail(opened.error());
          port = std::move(*opened);
          return true;
        }
        case DiscardAll:
          if (auto r = port->Discard(Buffer::All); !r) return fail(r.error());
          return true;
        case SetDtr:
          if (auto r = port->SetDtr(true); !r) return fail(r.error());
          return true;
        case DiscardInput:
          if (auto r = port->Discard(Buffer::Input); !r) return fail(r.error());
          return true;
        case SetTimeout:
          if (auto r = port->SetTimeout(500ms); !r) return fail(r.error());
          return true;
        case Write:
          if (auto r = port->WriteAll(Bytes("ping")); !r) return fail(r.error());
          return true;
        case Flush:
          if (auto r = port->Flush(); !r) return fail(r.error());
          pty.Send("xy");
          return true;
        case Read1:
        case Read2:
          if (auto r = port->ReadExact({&byte, 1}); !r) return fail(r.error());
          return true;
      }
      return false;
    };
    for (Step step : kSteps) {
      if (!run(step)) break;
      ++done;
    }
    EXPECT_EQ(done, static_cast<int>(c.fails_at));
    EXPECT_EQ(text, c.text);
    // Every step up to the failing one was called, and nothing after it.
    const int called = std::min<int>(c.fails_at + 1, std::size(kSteps));
    EXPECT_EQ(ports.Calls(), std::vector<std::string>(kStepNames, kStepNames + called));
    // The failed write never reached the port; a write that was made did.
    EXPECT_EQ(pty.Received(), c.fails_at > Write ? "ping" : "");
  }
}

}  // namespace
}  // namespace kvu::serial
