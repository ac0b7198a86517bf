#pragma once

#include <QString>
#include <string_view>

namespace kvu::shell {

// Our texts are UTF-8 throughout; the toolkit's are UTF-16.
inline QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace kvu::shell
