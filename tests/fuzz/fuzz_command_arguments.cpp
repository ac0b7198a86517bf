// Command arguments as the page could send them: any JSON text (or none) as the argument
// object. Taking an argument never crashes or throws, and what it gives back is exactly the
// text (or list of texts) that stands under the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main/call_arguments.h"
#include "main/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvu::Json args = kvu::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) args = nullptr;
  const kvu::CallArguments call("start_upgrade", args);

  const auto port = call.Text("port");
  if (port && (!args.is_object() || args.at("port") != *port)) std::abort();
  if (!port && port.error().find("`port`") == std::string::npos) std::abort();

  const auto ports = call.TextList("ports");
  if (ports && (!args.is_object() || kvu::Json(*ports) != args.at("ports"))) std::abort();
  if (!ports && ports.error().find("`start_upgrade`") == std::string::npos) std::abort();

  // Answers go out as compact JSON whatever the texts hold.
  if (port) (void)kvu::JsonText(kvu::Json(*port));
  return 0;
}
