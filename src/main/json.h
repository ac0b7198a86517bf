#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kvu {

// Objects keep their members in insertion order, so a Port reads {"id":..,"name":..}.
using Json = nlohmann::ordered_json;

// Compact JSON text. Texts that are not valid UTF-8 (a port name is whatever the system
// gives) have their bad bytes replaced instead of failing the answer.
std::string JsonText(const Json& value);

}  // namespace kvu
