// The serial port list on Windows, read from SetupAPI: devices with the COM port interface
// (modems included), then the remaining devices of the Ports class.

#include <windows.h>
// Makes the GUIDs and property keys that the next headers declare defined in this file.
#include <initguid.h>
// These must follow initguid.h.
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/win32_error.h"
#include "platform/serial/port_enumeration.h"
#include "platform/serial/usb_device_ids.h"

namespace kvu::serial {
namespace {

// GUID_DEVINTERFACE_COMPORT; the header that defines it differs between SDKs.
constexpr GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

struct DeviceSetCloser {
  using pointer = HDEVINFO;  // NOLINT(readability-identifier-naming): unique_ptr asks for it
  void operator()(HDEVINFO set) const { ::SetupDiDestroyDeviceInfoList(set); }
};
using DeviceSet = std::unique_ptr<void, DeviceSetCloser>;

struct KeyCloser {
  using pointer = HKEY;  // NOLINT(readability-identifier-naming): unique_ptr asks for it
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<void, KeyCloser>;

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

// A string read into a buffer one character longer than asked, so it always ends in a NUL
// (registry strings need not).
std::wstring Terminated(const std::vector<wchar_t>& buffer) {
  return std::wstring(buffer.data());
}

std::optional<std::string> PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY raw = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  const Key key(raw);
  DWORD type = 0;
  DWORD bytes = 0;
  if (::RegQueryValueExW(raw, L"PortName", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(raw, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return Utf8(Terminated(buffer));
}

// The first string of a string or multi-string device property (SPDRP_*).
std::optional<std::string> RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD bytes = 0;
  ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &bytes);
  if (bytes == 0) return std::nullopt;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer.data()), bytes,
                                           nullptr)) {
    return std::nullopt;
  }
  return Utf8(Terminated(buffer));
}

// Every string of a multi-string device property (SPDRP_HARDWAREID).
std::vector<std::string> MultiStringProperty(HDEVINFO set, SP_DEVINFO_DATA& device,
                                             DWORD property) {
  DWORD bytes = 0;
  ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &bytes);
  if (bytes == 0) return {};
  // Two more NULs, so the list always ends even when the stored value does not.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer.data()), bytes,
                                           nullptr)) {
    return {};
  }
  std::vector<std::string> strings;
  for (const wchar_t* at = buffer.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
    strings.push_back(Utf8(at));
  }
  return strings;
}

// The product text that a USB device itself reports.
std::optional<std::string> BusReportedDescription(DEVINST instance) {
  DEVPROPTYPE type = 0;
  ULONG bytes = 0;
  ::CM_Get_DevNode_PropertyW(instance, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr,
                             &bytes, 0);
  if (bytes == 0) return std::nullopt;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::CM_Get_DevNode_PropertyW(instance, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()), &bytes, 0) != CR_SUCCESS ||
      type != DEVPROP_TYPE_STRING) {
    return std::nullopt;
  }
  return Utf8(Terminated(buffer));
}

// The device and its ancestors, nearest first, with their instance ids
// (USB\VID_1A2B&PID_0002\A1B2).
struct InstanceChain {
  std::vector<DEVINST> nodes;
  std::vector<std::string> ids;
};

InstanceChain WalkUp(DEVINST instance) {
  InstanceChain chain;
  for (;;) {
    std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1, L'\0');
    if (::CM_Get_Device_IDW(instance, buffer.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
    chain.nodes.push_back(instance);
    chain.ids.push_back(Utf8(Terminated(buffer)));
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
    instance = parent;
  }
  return chain;
}

SerialPortInfo Describe(HDEVINFO set, SP_DEVINFO_DATA& device, std::string name) {
  SerialPortInfo info;
  info.port_name = std::move(name);
  const InstanceChain chain = WalkUp(device.DevInst);
  const WindowsPortIds ids =
      ClassifyWindowsPort(chain.ids, MultiStringProperty(set, device, SPDRP_HARDWAREID));
  info.port_type = ids.port_type;
  if (ids.port_type != PortType::Usb) return info;
  info.usb.vid = ids.vid;
  info.usb.pid = ids.pid;
  info.usb.serial_number = ids.serial_number;
  info.usb.manufacturer = RegistryProperty(set, device, SPDRP_MFG);
  info.usb.product =
      BusReportedDescription(ids.usb_device ? chain.nodes[*ids.usb_device] : device.DevInst);
  return info;
}

SerialError Failure() {
  const DWORD code = ::GetLastError();
  return SerialError(SerialErrorKind::Unknown,
                     "Could not list the serial ports: " + Win32Message(code));
}

class SetupApiPortEnumerator final : public PortEnumerator {
 public:
  tl::expected<std::vector<SerialPortInfo>, SerialError> AvailablePorts() override {
    std::vector<SerialPortInfo> ports;
    std::set<std::string> seen;
    const struct {
      const GUID* guid;
      DWORD flags;
    } sources[] = {{&kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
                   {&GUID_DEVCLASS_PORTS, DIGCF_PRESENT}};
    for (const auto& source : sources) {
      const HDEVINFO raw = ::SetupDiGetClassDevsW(source.guid, nullptr, nullptr, source.flags);
      if (raw == INVALID_HANDLE_VALUE) return tl::unexpected(Failure());
      const DeviceSet set(raw);
      SP_DEVINFO_DATA device{};
      device.cbSize = sizeof(device);
      for (DWORD index = 0; ::SetupDiEnumDeviceInfo(raw, index, &device); ++index) {
        auto name = PortName(raw, device);
        // The Ports class also holds the printer ports.
        if (!name || name->starts_with("LPT")) continue;
        if (!seen.insert(*name).second) continue;
        ports.push_back(Describe(raw, device, std::move(*name)));
      }
      if (::GetLastError() != ERROR_NO_MORE_ITEMS) return tl::unexpected(Failure());
    }
    return ports;
  }
};

}  // namespace

PortEnumerator& SystemPortEnumerator() {
  // Stateless: every call asks SetupAPI afresh.
  // Never destroyed, like the port opener, so no thread can reach it after its end.
  static SetupApiPortEnumerator* const kEnumerator = new SetupApiPortEnumerator;
  return *kEnumerator;
}

}  // namespace kvu::serial
