#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kvu {

// A firmware version record, 24 bytes on the wire and in the upgrade file. Carried, never
// interpreted.
struct VersionInfo {
  static constexpr std::size_t kSize = 24;

  std::uint8_t ver_major = 0;
  std::uint8_t ver_minor = 0;
  std::uint8_t ver_product = 0;
  std::uint8_t ver_rev = 0;
  std::uint8_t ver_type = 0;
  std::array<std::uint8_t, 19> ver_source{};

  // From exactly kSize bytes in wire order.
  static VersionInfo FromBytes(const std::uint8_t* bytes);
  std::string DebugText() const;

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

}  // namespace kvu
