// The Win32 backend of the serial access layer.
//
// Threads: one thread uses a port object at a time (nothing here is locked); any number of
// port objects may be used in parallel from different threads. The open is exclusive through
// a share mode of 0: a second CreateFileW of the port fails with ERROR_ACCESS_DENIED.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/unique_handle.h"
#include "common/win32_error.h"
#include "platform/serial/serial_port.h"

namespace kvu::serial {
namespace {

using Clock = std::chrono::steady_clock;

IoError LastIoError() {
  return Win32IoError(::GetLastError());
}

SerialError LastSerialError() {
  const DWORD code = ::GetLastError();
  // ERROR_ACCESS_DENIED is what a port held by another handle gives.
  if (code == ERROR_ACCESS_DENIED) {
    return SerialError(SerialErrorKind::NoDevice, Win32Message(code));
  }
  return SerialError(SerialErrorKind::Io, Win32Message(code), Win32Kind(code));
}

// A port without modem lines (a virtual one, Wine's on a pseudo-terminal) refuses their
// functions; that is no failure.
bool Unsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

DWORD ClampedMilliseconds(Milliseconds timeout) {
  // 0 and MAXDWORD have special meanings in COMMTIMEOUTS.
  return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 1, MAXDWORD - 1));
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(UniqueHandle handle) : handle_(std::move(handle)) {}

  tl::expected<void, SerialError> Discard(Buffer which) override {
    DWORD flags = 0;
    if (which != Buffer::Output) flags |= PURGE_RXCLEAR | PURGE_RXABORT;
    if (which != Buffer::Input) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    if (!::PurgeComm(handle_.Get(), flags)) return tl::unexpected(LastSerialError());
    return {};
  }

  tl::expected<void, SerialError> SetDtr(bool level) override {
    if (!::EscapeCommFunction(handle_.Get(), level ? SETDTR : CLRDTR) &&
        !Unsupported(::GetLastError())) {
      return tl::unexpected(LastSerialError());
    }
    return {};
  }

  tl::expected<void, SerialError> SetTimeout(Milliseconds timeout) override {
    const DWORD ms = ClampedMilliseconds(timeout);
    timeout_ = Milliseconds(ms);
    // This combination makes ReadFile return as soon as one byte is there, or with none
    // after `ms`.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = ms;
    if (!::SetCommTimeouts(handle_.Get(), &timeouts)) return tl::unexpected(LastSerialError());
    return {};
  }

  tl::expected<std::size_t, IoError> Read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (!::ReadFile(handle_.Get(), buffer.data(), want, &got, nullptr)) {
      return tl::unexpected(LastIoError());
    }
    if (got == 0) return tl::unexpected(IoError::TimedOut());
    return got;
  }

  tl::expected<std::size_t, IoError> Write(std::span<const std::uint8_t> bytes) override {
    DWORD took = 0;
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!::WriteFile(handle_.Get(), bytes.data(), count, &took, nullptr)) {
      // A write timeout is a short count, not a failure.
      if (::GetLastError() == ERROR_SEM_TIMEOUT) return took;
      return tl::unexpected(LastIoError());
    }
    return took;
  }

  tl::expected<void, IoError> Flush() override {
    // FlushFileBuffers has no timeout: with CTS held off it would wait for ever, the port held
    // all the while. Wait for the driver's queue to empty within the timeout first, so the
    // flush itself is short.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!::ClearCommError(handle_.Get(), &errors, &status)) return tl::unexpected(LastIoError());
      if (status.cbOutQue == 0) break;
      if (Clock::now() >= deadline) return tl::unexpected(IoError::TimedOut());
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - Clock::now(), Milliseconds(2)));
    }
    if (!::FlushFileBuffers(handle_.Get())) return tl::unexpected(LastIoError());
    return {};
  }

 private:
  UniqueHandle handle_;
  Milliseconds timeout_{0};
};

std::wstring DevicePath(std::string_view name) {
  std::wstring wide;
  if (!name.empty()) {
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                          size);
  }
  // COM10 and above exist only under the device namespace.
  return wide.starts_with(L"\\\\.\\") ? wide : L"\\\\.\\" + wide;
}

class Win32PortOpener final : public PortOpener {
 public:
  tl::expected<std::unique_ptr<SerialPort>, SerialError> Open(std::string_view name,
                                                              const PortSettings& settings,
                                                              Milliseconds timeout) override {
    UniqueHandle handle(::CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    if (handle.Get() == INVALID_HANDLE_VALUE) return tl::unexpected(LastSerialError());

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!::GetCommState(handle.Get(), &dcb)) return tl::unexpected(LastSerialError());
    dcb.BaudRate = settings.baud_rate;
    dcb.fBinary = TRUE;
    dcb.ByteSize = static_cast<BYTE>(5 + static_cast<int>(settings.data_bits));
    dcb.fParity = settings.parity != Parity::None;
    dcb.Parity = settings.parity == Parity::Odd    ? ODDPARITY
                 : settings.parity == Parity::Even ? EVENPARITY
                                                   : NOPARITY;
    dcb.StopBits = settings.stop_bits == StopBits::Two ? TWOSTOPBITS : ONESTOPBIT;
    const bool hardware = settings.flow_control == FlowControl::Hardware;
    const bool software = settings.flow_control == FlowControl::Software;
    // Send only while CTS is on; RTS is held on, not toggled.
    dcb.fOutxCtsFlow = hardware;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = settings.dtr_on_open ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fOutX = software;
    dcb.fInX = software;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(handle.Get(), &dcb)) return tl::unexpected(LastSerialError());

    auto port = std::make_unique<Win32SerialPort>(std::move(handle));
    if (auto set = port->SetTimeout(timeout); !set) return tl::unexpected(set.error());
    if (settings.dtr_on_open) {
      if (auto raised = port->SetDtr(true); !raised) return tl::unexpected(raised.error());
    }
    return port;
  }
};

}  // namespace

PortOpener& SystemPorts() {
  // Never destroyed: detached upgrade threads may still open ports while the process exits.
  static Win32PortOpener* const kPorts = new Win32PortOpener;
  return *kPorts;
}

}  // namespace kvu::serial
