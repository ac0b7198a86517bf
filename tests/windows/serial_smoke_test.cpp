// The Win32 serial backend against a real COM port whose far end echoes every byte: under
// Wine a pseudo-terminal mapped to a COM port, with tests/windows/pty_echo on its other side
// (scripts/test sets that up); on Windows a loopback pair with an echo. The port's name comes
// from KVU_SMOKE_PORT; without it the tests that need it skip.
//
// What Wine cannot show skips there, with the reason: it does not make COM ports exclusive,
// and its reads wait out the whole timeout even when some bytes are there. A pseudo-terminal
// has no modem lines and no hang-up of a device, so those are left to a Windows machine with
// a real beltpack.

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravonel_serial/link.h"
#include "platform/serial/port_enumeration.h"
#include "platform/serial/serial_port.h"

namespace kvu::serial {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A second handle on the port, which Wine allows, to look at the driver's queues without
// taking from them.
class PortWatcher {
 public:
  explicit PortWatcher(const std::string& name) {
    const std::wstring path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  }
  ~PortWatcher() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  DWORD QueuedInput() const {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(handle_, &errors, &status) ? status.cbInQue : 0;
  }

  // Waits until at least `count` bytes wait in the input queue; false after `limit`.
  bool AwaitInput(DWORD count, milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (QueuedInput() < count) {
      if (Clock::now() >= deadline) return false;
      Sleep(1);
    }
    return true;
  }

  DCB State() const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle_, &dcb);
    return dcb;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class SerialSmokeTest : public testing::Test {
 protected:
  static constexpr milliseconds kTimeout{500};

  void SetUp() override {
    const char* port = std::getenv("KVU_SMOKE_PORT");
    if (port == nullptr || *port == '\0') {
      GTEST_SKIP() << "set KVU_SMOKE_PORT to a COM port whose far end echoes every byte "
                      "(scripts/test maps one under Wine)";
    }
    name_ = port;
    auto opened = SystemPorts().Open(name_, BeltpackPortSettings(), kTimeout);
    ASSERT_TRUE(opened) << opened.error().Debug();
    port_ = std::move(*opened);
    // Nothing left over from an earlier test.
    ASSERT_TRUE(port_->Discard(Buffer::All));
  }

  std::string name_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialSmokeTest, OpensWithTheBeltpackSettings) {
  if (!UnderWine())
    GTEST_SKIP() << "the line is read through a second handle, which Windows refuses";
  const PortWatcher watcher(name_);
  ASSERT_TRUE(watcher.Valid()) << GetLastError();
  const DCB dcb = watcher.State();
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
}

TEST_F(SerialSmokeTest, WrittenBytesComeBackWhole) {
  std::string sent = "boardconfig list\r";
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i));
  ASSERT_TRUE(port_->WriteAll(Bytes(sent)));
  ASSERT_TRUE(port_->Flush());
  std::vector<std::uint8_t> back(sent.size());
  const auto read = port_->ReadExact(back);
  ASSERT_TRUE(read) << read.error().Debug();
  EXPECT_EQ(Text(back), sent);
}

TEST_F(SerialSmokeTest, ASilentReadTimesOutAfterTheTimeoutInForce) {
  for (const milliseconds timeout : {kTimeout, milliseconds(150)}) {
    SCOPED_TRACE(timeout.count());
    ASSERT_TRUE(port_->SetTimeout(timeout));
    std::array<std::uint8_t, 128> buffer{};
    const auto start = Clock::now();
    const auto read = port_->Read(buffer);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), IoError::TimedOut());
    EXPECT_GE(waited, timeout - milliseconds(20));
    EXPECT_LT(waited, timeout + milliseconds(1000));
  }
}

TEST_F(SerialSmokeTest, DiscardDropsWhatWaitsInTheInput) {
  if (!UnderWine())
    GTEST_SKIP() << "the queue is watched through a second handle, which Windows refuses";
  const PortWatcher watcher(name_);
  ASSERT_TRUE(watcher.Valid()) << GetLastError();
  ASSERT_TRUE(port_->WriteAll(Bytes("stale reply")));
  ASSERT_TRUE(watcher.AwaitInput(11, milliseconds(5000)));
  ASSERT_TRUE(port_->Discard(Buffer::Input));
  EXPECT_EQ(watcher.QueuedInput(), 0u);
  // What comes after the discard still arrives.
  ASSERT_TRUE(port_->WriteAll(Bytes("fresh")));
  std::array<std::uint8_t, 5> back{};
  ASSERT_TRUE(port_->ReadExact(back));
  EXPECT_EQ(Text(back), "fresh");
}

TEST_F(SerialSmokeTest, ASecondOpenIsRefusedWhileThePortIsHeld) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not make COM ports exclusive";
  const auto second = SystemPorts().Open(name_, BeltpackPortSettings(), kTimeout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Plain(), "Access is denied.");
}

TEST_F(SerialSmokeTest, AReadReturnsAsSoonAsSomeBytesAreThere) {
  if (UnderWine())
    GTEST_SKIP() << "Wine waits out the whole timeout before it returns a short read";
  ASSERT_TRUE(port_->SetTimeout(milliseconds(5000)));
  ASSERT_TRUE(port_->WriteAll(Bytes("abc")));
  std::array<std::uint8_t, 128> buffer{};
  const auto start = Clock::now();
  const auto read = port_->Read(buffer);
  ASSERT_TRUE(read) << read.error().Debug();
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_EQ(Text(std::span(buffer).first(*read)), std::string("abc").substr(0, *read));
}

// On a line without modem lines (Wine's pseudo-terminal, some virtual ports) the system refuses
// the call; raising DTR counts as done there, as the open already relied on.
TEST_F(SerialSmokeTest, RaisingDtrCountsAsDoneWhereThePortHasNoModemLines) {
  EXPECT_TRUE(port_->SetDtr(true));
  EXPECT_TRUE(port_->SetDtr(false));
}

// SetupAPI lists no ports under Wine; what it does list there and on Windows comes without a
// failure. The entries of a real beltpack need a Windows machine.
TEST(SetupApiPortList, ListsWithoutFailing) {
  const auto ports = SystemPortEnumerator().AvailablePorts();
  ASSERT_TRUE(ports) << ports.error().Debug();
  for (const SerialPortInfo& port : *ports) EXPECT_FALSE(port.port_name.empty());
}

}  // namespace
}  // namespace kvu::serial
