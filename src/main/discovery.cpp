/*
 * Finds the attached beltpacks. It enumerates the system's serial ports, reuses the previous
 * answer while the port list is unchanged, and otherwise probes every port that is_beltpack_port
 * accepts, all concurrently. PortMemory holds the last enumeration and its answer;
 * get_serial_ports reads and replaces them under both locks, and IsDetectedBeltpack reads the
 * answer under one. The remaining functions render ports and port infos as debug text for the log
 * and as JSON for the page.
 */
#include "main/discovery.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "common/debug_text.h"
#include "common/quoted.h"
#include "main/logging.h"

namespace kvu {
namespace {

// Absent text prints as None, and present text as Some with the text quoted.
std::string OptionalText(const std::optional<std::string>& text) {
  return text ? "Some(" + Quoted(*text) + ")" : "None";
}

std::string FormatPortType(const serial::SerialPortInfo& info) {
  switch (info.port_type) {
    case serial::PortType::Usb:
      return "UsbPort(" +
             DebugRecord("UsbPortInfo")
                 .Field("vid", info.usb.vid)
                 .Field("pid", info.usb.pid)
                 .Raw("serial_number", OptionalText(info.usb.serial_number))
                 .Raw("manufacturer", OptionalText(info.usb.manufacturer))
                 .Raw("product", OptionalText(info.usb.product))
                 .Done() +
             ")";
    case serial::PortType::Pci:
      return "PciPort";
    case serial::PortType::Bluetooth:
      return "BluetoothPort";
    case serial::PortType::Unknown:
      break;
  }
  // Reached for PortType::Unknown and for any value outside the cases above.
  return "Unknown";
}

template <typename T, typename Format>
std::string FormatList(const std::vector<T>& items, Format format) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const T& item : items) texts.push_back(format(item));
  return DebugList(texts);
}

// Filters the entries with is_beltpack_port and probes each that passes, every probe on a
// thread of its own; results in the entries' order.
std::vector<Port> ProbeBeltpacks(const std::vector<serial::SerialPortInfo>& entries,
                                 const Link& link) {
  // Pointers into entries, which outlives every probe thread started below.
  std::vector<const serial::SerialPortInfo*> beltpacks;
  for (const auto& entry : entries) {
    if (is_beltpack_port(entry)) beltpacks.push_back(&entry);
  }
  // A probe spends its time waiting on its port, so every probe gets a thread and the call
  // lasts as long as its slowest probe, whatever the number of cores.
  std::vector<std::optional<Port>> results(beltpacks.size());
  {
    // The jthreads join when this block ends, so every slot of results has been written before the
    // loop below reads it. Each thread touches only its own index.
    std::vector<std::jthread> probes;
    probes.reserve(beltpacks.size());
    for (std::size_t i = 0; i < beltpacks.size(); ++i) {
      try {
        probes.emplace_back([&results, &beltpacks, &link, i] {
          try {
            results[i] = QueryPmid(*beltpacks[i], link);
          } catch (...) {
            // Out of memory mid-probe: a failed probe, like any other.
            results[i] = Port{beltpacks[i]->port_name, beltpacks[i]->port_name};
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: this probe runs after the others, on the caller's thread.
      }
    }
  }
  std::vector<Port> ports;
  ports.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A slot is still empty only when its thread could not be started. That probe runs here
    // instead, keeping the answer in the entries' order.
    ports.push_back(results[i] ? std::move(*results[i]) : QueryPmid(*beltpacks[i], link));
  }
  return ports;
}

}  // namespace

bool PortMemory::IsDetectedBeltpack(std::string_view port_name) const {
  std::lock_guard ports_lock(last_ports_mutex_);
  return std::any_of(last_ports_.begin(), last_ports_.end(),
                     [&](const Port& port) { return port.name == port_name; });
}

std::string format_port(const Port& port) {
  return DebugRecord("Port").Text("id", port.id).Text("name", port.name).Done();
}

std::string FormatPortInfo(const serial::SerialPortInfo& info) {
  return DebugRecord("SerialPortInfo")
      .Text("port_name", info.port_name)
      .Raw("port_type", FormatPortType(info))
      .Done();
}

Json port_to_json(const Port& port) {
  Json json = Json::object();
  json["id"] = port.id;
  json["name"] = port.name;
  return json;
}

Json PortsToJson(const std::vector<Port>& ports) {
  Json json = Json::array();
  for (const Port& port : ports) json.push_back(port_to_json(port));
  return json;
}

tl::expected<std::vector<Port>, std::string> get_serial_ports(PortMemory& memory,
                                                              serial::PortEnumerator& enumerator,
                                                              const Link& link) {
  auto enumerated = enumerator.AvailablePorts();
  if (!enumerated) return tl::make_unexpected(enumerated.error().Description());
  std::vector<serial::SerialPortInfo> infos = std::move(*enumerated);

  {
    std::lock_guard infos_lock(memory.last_port_infos_mutex_);
    std::lock_guard ports_lock(memory.last_ports_mutex_);
    // Both locks are taken in the declared order. A list equal element by element returns the
    // stored answer with no probe.
    if (infos == memory.last_port_infos_) return memory.last_ports_;
  }

  KVU_LOG_INFO("found ports: {}", FormatList(infos, FormatPortInfo));
  // Probing runs with no lock held, so IsDetectedBeltpack is not blocked for the seconds a probe
  // can take.
  std::vector<Port> ports = ProbeBeltpacks(infos, link);
  KVU_LOG_INFO("new ports: {}", FormatList(ports, format_port));

  {
    std::lock_guard infos_lock(memory.last_port_infos_mutex_);
    std::lock_guard ports_lock(memory.last_ports_mutex_);
    // ports is copied because it is also returned; infos is moved, as nothing reads it after this.
    memory.last_ports_ = ports;
    memory.last_port_infos_ = std::move(infos);
  }
  return ports;
}

}  // namespace kvu
