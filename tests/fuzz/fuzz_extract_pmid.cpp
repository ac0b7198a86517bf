// ExtractPmid on arbitrary bytes: never crashes, and an id it finds is a non-empty run that
// stands after the key in the input as received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dravonel_serial/identification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto id = kvu::ExtractPmid(reply);
  if (id) {
    if (id->empty()) std::abort();
    if (reply.find("uniqueId=" + *id) == std::string_view::npos) std::abort();
  }
  return 0;
}
