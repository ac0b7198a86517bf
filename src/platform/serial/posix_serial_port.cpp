// The termios backend of the serial access layer.
//
// Threads: one thread uses a port object at a time (nothing here is locked); any number of
// port objects may be used in parallel from different threads. The exclusive open rests on
// flock(), which holds against every other open file description, root's included, and on
// TIOCEXCL, which keeps other users' open() out before they reach the lock.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "common/unique_fd.h"
#include "platform/serial/serial_port.h"

namespace kvu::serial {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotASerialPort = "Not a serial port";

SerialError NotASerialPort() {
  return SerialError(SerialErrorKind::InvalidInput, std::string(kNotASerialPort));
}

// A pseudo-terminal has no modem lines and refuses their ioctls; that is no failure.
bool Unsupported(int code) {
  return code == ENOTTY || code == EINVAL;
}

tl::expected<void, SerialError> ModemLine(int fd, unsigned long request, int bits) {
  if (::ioctl(fd, request, &bits) == -1 && !Unsupported(errno)) {
    return tl::unexpected(SerialError::FromSystem(errno));
  }
  return {};
}

std::optional<speed_t> Speed(std::uint32_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
#ifdef B460800
    case 460800:
      return B460800;
#endif
#ifdef B921600
    case 921600:
      return B921600;
#endif
    default:
      return std::nullopt;
  }
}

tl::expected<void, SerialError> Configure(int fd, const PortSettings& settings) {
  termios tio{};
  if (::tcgetattr(fd, &tio) == -1) return tl::unexpected(SerialError::FromSystem(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  switch (settings.data_bits) {
    case DataBits::Five:
      tio.c_cflag |= CS5;
      break;
    case DataBits::Six:
      tio.c_cflag |= CS6;
      break;
    case DataBits::Seven:
      tio.c_cflag |= CS7;
      break;
    case DataBits::Eight:
      tio.c_cflag |= CS8;
      break;
  }
  if (settings.parity != Parity::None) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == StopBits::Two) tio.c_cflag |= CSTOPB;
  if (settings.flow_control == FlowControl::Hardware) tio.c_cflag |= CRTSCTS;
  if (settings.flow_control == FlowControl::Software) tio.c_iflag |= IXON | IXOFF;
  tio.c_cflag |= CLOCAL | CREAD;
  // Reads never block in the driver; poll() carries every timeout.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const auto speed = Speed(settings.baud_rate);
  if (!speed)
    return tl::unexpected(SerialError(SerialErrorKind::InvalidInput, "Invalid baud rate"));
  if (::cfsetispeed(&tio, *speed) == -1 || ::cfsetospeed(&tio, *speed) == -1 ||
      ::tcsetattr(fd, TCSANOW, &tio) == -1) {
    return tl::unexpected(SerialError::FromSystem(errno));
  }
  return {};
}

// Time left until the deadline for poll(), rounded up so that a wait never ends early.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until the fd is ready for `events` or the deadline passes; gives the events seen,
// 0 on timeout.
tl::expected<short, IoError> WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready > 0) return p.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return tl::unexpected(IoError::FromSystem(errno));
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(UniqueFd fd, Milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}
  int Fd() const { return fd_.Get(); }

  ~PosixSerialPort() override {
    // The tty keeps its exclusive flag past our close while the other side of a
    // pseudo-terminal stays open; clear it so the next user can open the port.
    ::ioctl(fd_.Get(), TIOCNXCL);
  }

  tl::expected<void, SerialError> Discard(Buffer which) override {
    const int queue = which == Buffer::Input    ? TCIFLUSH
                      : which == Buffer::Output ? TCOFLUSH
                                                : TCIOFLUSH;
    if (::tcflush(fd_.Get(), queue) == -1) return tl::unexpected(SerialError::FromSystem(errno));
    if (which != Buffer::Output) pending_ = {};
    return {};
  }

  tl::expected<void, SerialError> SetDtr(bool level) override {
    return ModemLine(fd_.Get(), level ? TIOCMBIS : TIOCMBIC, TIOCM_DTR);
  }

  tl::expected<void, SerialError> SetTimeout(Milliseconds timeout) override {
    timeout_ = std::max(timeout, Milliseconds(0));
    return {};
  }

  // Reads take what the driver holds, up to a buffer of our own, and hand it out from there:
  // a frame's header and body, asked for one after the other, then cost one system call.
  // Right after a write the answer is seldom there yet, so a read waits before it asks.
  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    if (pending_.empty()) {
      auto filled = Fill();
      if (!filled) return tl::unexpected(filled.error());
    }
    const std::size_t count = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), count, buffer.begin());
    pending_ = pending_.subspan(count);
    return count;
  }

  // Tried at once, since there is nearly always room; waits only when it would block.
  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return 0;
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      const ssize_t took = ::write(fd_.Get(), bytes.data(), bytes.size());
      if (took >= 0) return static_cast<std::size_t>(took);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return tl::unexpected(IoError::FromSystem(errno));
      }
      auto ready = WaitFor(fd_.Get(), POLLOUT, deadline);
      if (!ready) return tl::unexpected(ready.error());
      if (*ready == 0) return 0;
    }
  }

  tl::expected<void, IoError> Flush() override {
    // tcdrain() has no timeout: with CTS held off it would wait for ever. Wait for the
    // driver's queue to empty within the timeout first, so the drain itself is short.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_.Get(), TIOCOUTQ, &queued) == -1) {
        if (Unsupported(errno)) break;
        return tl::unexpected(IoError::FromSystem(errno));
      }
      if (queued <= 0) break;
      if (Clock::now() >= deadline) return tl::unexpected(IoError::TimedOut());
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - Clock::now(), Milliseconds(2)));
    }
    while (::tcdrain(fd_.Get()) == -1) {
      if (errno != EINTR) return tl::unexpected(IoError::FromSystem(errno));
    }
    return {};
  }

 private:
  // Waits for bytes within the timeout and takes what has arrived into `storage_`.
  tl::expected<void, IoError> Fill() {
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      auto ready = WaitFor(fd_.Get(), POLLIN, deadline);
      if (!ready) return tl::unexpected(ready.error());
      if (*ready == 0) return tl::unexpected(IoError::TimedOut());
      const ssize_t got = ::read(fd_.Get(), storage_.data(), storage_.size());
      if (got > 0) {
        pending_ = std::span<const std::uint8_t>(storage_).first(static_cast<std::size_t>(got));
        return {};
      }
      if (got == 0) {
        // A hung-up line (the device unplugged, the far end of a pseudo-terminal closed)
        // reads as end of file for ever; waiting out the timeout would only hide that.
        if (*ready & POLLHUP) return tl::unexpected(IoError::FromSystem(EIO));
        if (Clock::now() >= deadline) return tl::unexpected(IoError::TimedOut());
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - Clock::now(), Milliseconds(10)));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return tl::unexpected(IoError::FromSystem(errno));
      }
    }
  }

  UniqueFd fd_;
  Milliseconds timeout_;
  std::array<std::uint8_t, 4096> storage_{};
  std::span<const std::uint8_t> pending_;  // received, not yet handed out
};

class PosixPortOpener final : public PortOpener {
 public:
  tl::expected<std::unique_ptr<SerialPort>, SerialError> Open(std::string_view name,
                                                              const PortSettings& settings,
                                                              Milliseconds timeout) override {
    const std::string path =
        name.find('/') == std::string_view::npos ? "/dev/" + std::string(name) : std::string(name);

    // Refuse anything that is not a character device before opening it: a FIFO's users
    // would notice the open, and /dev/sda is no place for our bytes.
    struct stat before {};
    if (::stat(path.c_str(), &before) == -1) return tl::unexpected(SerialError::FromSystem(errno));
    if (!S_ISCHR(before.st_mode)) return tl::unexpected(NotASerialPort());

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
      // EBUSY: another user holds the tty with TIOCEXCL.
      return tl::unexpected(errno == EBUSY ? SerialError::Busy() : SerialError::FromSystem(errno));
    }
    // The path may have been swapped for something else between stat() and open().
    struct stat after {};
    if (::fstat(fd.Get(), &after) == -1) return tl::unexpected(SerialError::FromSystem(errno));
    if (!S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev ||
        after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
      return tl::unexpected(NotASerialPort());
    }
    termios probe{};
    if (!::isatty(fd.Get()) || ::tcgetattr(fd.Get(), &probe) == -1) {
      return tl::unexpected(NotASerialPort());
    }

    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == -1) {
      return tl::unexpected(errno == EWOULDBLOCK ? SerialError::Busy()
                                                 : SerialError::FromSystem(errno));
    }
    // The port object owns the fd from here, so every later failure also undoes TIOCEXCL.
    auto port =
        std::make_unique<PosixSerialPort>(std::move(fd), std::max(timeout, Milliseconds(0)));
    if (::ioctl(port->Fd(), TIOCEXCL) == -1 && !Unsupported(errno)) {
      return tl::unexpected(SerialError::FromSystem(errno));
    }
    if (auto configured = Configure(port->Fd(), settings); !configured) {
      return tl::unexpected(configured.error());
    }
    if (settings.dtr_on_open) {
      if (auto raised = port->SetDtr(true); !raised) return tl::unexpected(raised.error());
    }
    return port;
  }
};

}  // namespace

PortOpener& SystemPorts() {
  // Never destroyed: detached upgrade threads may still open ports while the process exits.
  static PosixPortOpener* const kPorts = new PosixPortOpener;
  return *kPorts;
}

}  // namespace kvu::serial
