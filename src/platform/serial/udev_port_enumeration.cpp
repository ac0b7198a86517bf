// The serial port list on Linux, read from udev's view of the tty subsystem.

#include <libudev.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/serial/port_classification.h"
#include "platform/serial/port_enumeration.h"

namespace kvu::serial {
namespace {

template <auto Unref>
struct Unreffer {
  template <typename T>
  void operator()(T* object) const {
    Unref(object);
  }
};

using UdevPtr = std::unique_ptr<udev, Unreffer<udev_unref>>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, Unreffer<udev_enumerate_unref>>;
using DevicePtr = std::unique_ptr<udev_device, Unreffer<udev_device_unref>>;

std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

// The lookup reads through the device, which must outlive it.
AttributeLookup AttributesOf(udev_device* device) {
  return [device](const char* name) -> std::optional<std::string> {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

SerialError Failure(std::string what, int code) {
  if (code <= 0) return SerialError(SerialErrorKind::Unknown, std::move(what));
  return SerialError(SerialErrorKind::Io, what + ": " + SystemMessage(code), KindFromErrno(code));
}

TtyDevice Gather(udev_device* tty) {
  TtyDevice gathered{Text(udev_device_get_devnode(tty)),
                     Text(udev_device_get_sysname(tty)),
                     AttributesOf(tty),
                     {}};
  // Parents belong to the child device; they are not released here.
  for (udev_device* parent = udev_device_get_parent(tty); parent;
       parent = udev_device_get_parent(parent)) {
    gathered.ancestors.push_back({Text(udev_device_get_subsystem(parent)),
                                  Text(udev_device_get_devtype(parent)), AttributesOf(parent)});
  }
  return gathered;
}

class UdevPortEnumerator final : public PortEnumerator {
 public:
  tl::expected<std::vector<SerialPortInfo>, SerialError> AvailablePorts() override {
    errno = 0;
    const UdevPtr context(udev_new());
    if (!context) return tl::unexpected(Failure("Could not open udev", errno));
    errno = 0;
    const EnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return tl::unexpected(Failure("Could not start the device listing", errno));
    if (const int r = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); r < 0) {
      return tl::unexpected(Failure("Could not select the tty devices", -r));
    }
    if (const int r = udev_enumerate_scan_devices(enumerate.get()); r < 0) {
      return tl::unexpected(Failure("Could not scan the tty devices", -r));
    }
    errno = 0;
    udev_list_entry* const first = udev_enumerate_get_list_entry(enumerate.get());
    // An empty list comes back as nothing with ENODATA (or no errno from older libudev).
    if (!first && errno != 0 && errno != ENODATA) {
      return tl::unexpected(Failure("Could not list the tty devices", errno));
    }

    std::vector<SerialPortInfo> ports;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, first) {
      const DevicePtr tty(
          udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
      // A device unplugged since the scan is simply no longer there.
      if (!tty) continue;
      if (auto port = ClassifyTty(Gather(tty.get()))) ports.push_back(std::move(*port));
    }
    return ports;
  }
};

}  // namespace

PortEnumerator& SystemPortEnumerator() {
  // Stateless: every call opens its own udev context.
  // Never destroyed, like the port opener, so no thread can reach it after its end.
  static UdevPortEnumerator* const kEnumerator = new UdevPortEnumerator;
  return *kEnumerator;
}

}  // namespace kvu::serial
