/*
 * Decodes the 24-byte version record into its fields and renders it as debug text.
 */
#include "firmware_image/version_info.h"

#include <algorithm>

#include "common/debug_text.h"

namespace kvu {

VersionInfo VersionInfo::FromBytes(const std::uint8_t* bytes) {
  VersionInfo info;
  info.ver_major = bytes[0];
  info.ver_minor = bytes[1];
  info.ver_product = bytes[2];
  info.ver_rev = bytes[3];
  info.ver_type = bytes[4];
  // Offsets 0 to 4 are the single-byte fields, so ver_source takes the remaining 19 bytes, offsets
  // 5 to 23.
  std::copy_n(bytes + 5, info.ver_source.size(), info.ver_source.begin());
  return info;
}

std::string VersionInfo::DebugText() const {
  // ver_source is rendered through DebugBytes as raw bytes, not as text.
  return DebugRecord("VersionInfo")
      .Field("ver_major", ver_major)
      .Field("ver_minor", ver_minor)
      .Field("ver_product", ver_product)
      .Field("ver_rev", ver_rev)
      .Field("ver_type", ver_type)
      .Raw("ver_source", DebugBytes(ver_source))
      .Done();
}

}  // namespace kvu
