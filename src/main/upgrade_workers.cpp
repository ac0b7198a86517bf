#include "main/upgrade_workers.h"

#include <fmt/format.h>

#include "common/quoted.h"
#include "common/serial_error.h"
#include "dravonel_serial/upgrade.h"
#include "main/logging.h"
#include "main/named_thread.h"

namespace kvu {
namespace {

std::string NotDetectedText(std::string_view port) {
  return fmt::format("port {} is not a detected beltpack", port);
}

}  // namespace

Json ToJson(const UpgradeFailPayload& payload) {
  Json json = Json::object();
  json["port"] = payload.port;
  return json;
}

std::string UpgradeThreadName(std::string_view port) {
  return std::string(port) + " upgrade thread";
}

void start_upgrade(const AppState& state, const std::shared_ptr<EventEmitter>& app,
                   const PortMemory& detected, const std::vector<std::string>& ports,
                   const std::string& fw_file_path, const Link& link) {
  KVU_LOG_INFO("start_upgrade called with fw file: [{}]", fw_file_path);
  for (const std::string& port : ports) {
    // Decided here, as the call arrives: a worker may outlive the remembered lists' owner.
    const PortCheck check =
        detected.IsDetectedBeltpack(port) ? PortCheck::DetectedBeltpack : PortCheck::NotDetected;
    // Each worker owns copies of everything it uses, so nothing it holds can go away
    // under it; a thread that fails to start takes them with it.
    (void)SpawnDetachedThread(
        UpgradeThreadName(port),
        [port, fw_file_path, progress = state.progress, stop_flags = state.stop_flags, app, check,
         link] { run_port_upgrade(port, fw_file_path, progress, stop_flags, app, check, link); });
  }
}

void run_port_upgrade(const std::string& port, const std::string& fw_file_path,
                      const ProgressMap& progress, const StopFlags& stop_flags,
                      const std::shared_ptr<EventEmitter>& app, PortCheck check, const Link& link) {
  progress.Set(port, 0);
  stop_flags.Set(port, false);

  // A port the page was not offered is neither opened nor written: it fails like any upgrade.
  auto result = check == PortCheck::DetectedBeltpack
                    ? DoUpgrade(port, fw_file_path, progress, stop_flags, link)
                    : tl::expected<void, std::string>(tl::unexpect, NotDetectedText(port));
  if (result) {
    KVU_LOG_INFO("Upgrade Complete for {}", port);
    return;
  }
  const std::string& error = result.error();
  KVU_LOG_ERROR("Error performing upgrade on {}: {}", port, Quoted(error));
  // Another worker holds the port: its upgrade goes on, so this one leaves no trace.
  if (error.find(kAccessDenied) != std::string::npos) return;

  // Reset before the event, so a poll prompted by the event reads 0.
  progress.Set(port, 0);
  auto sent = app->Emit(kUpgradeFailEvent, JsonText(ToJson(UpgradeFailPayload{port})));
  if (!sent) {
    KVU_LOG_ERROR("Failed to emit 'upgrade-fail' event for port {}: {}", port, sent.error());
  }
}

}  // namespace kvu
