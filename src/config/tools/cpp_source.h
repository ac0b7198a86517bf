#pragma once

// Helpers of the build tools that turn data into C++ source.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kvu::config::tools {

// `text` as a C++ string literal; every byte outside printable ASCII is an octal escape.
std::string CppStringLiteral(std::string_view text);

// The initialiser list of a byte array, "{\n1,2,...\n}".
std::string CppByteArray(std::span<const std::uint8_t> bytes);

tl::expected<std::vector<std::uint8_t>, std::string> ReadWholeFile(
    const std::filesystem::path& path);

// Writes through a temporary file and a rename, so an interrupted build leaves no half file.
tl::expected<void, std::string> WriteFileReplacing(const std::filesystem::path& path,
                                                   std::string_view content);

}  // namespace kvu::config::tools
