/*
 * Helpers for the build tools that turn bytes into C++ source text, and that read or replace whole
 * files. The two text makers return source text directly. The file functions report failure as a
 * message through tl::expected.
 */
#include "config/tools/cpp_source.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kvu::config::tools {

std::string CppStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      // Three octal digits always, so a following digit cannot extend the escape.
      out += '\\';
      out += static_cast<char>('0' + ((byte >> 6) & 7));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    }
  }
  out += '"';
  return out;
}

std::string CppByteArray(std::span<const std::uint8_t> bytes) {
  std::string out = "{\n";
  // This is only a size hint: up to three digits plus a comma for each byte, with the line breaks
  // left uncounted.
  out.reserve(bytes.size() * 4 + 8);
  std::size_t column = 0;
  for (std::uint8_t byte : bytes) {
    out += std::to_string(byte);
    out += ',';
    // Each line holds 24 values. For 50 bytes this gives two full lines of 24 and a last line of
    // 2.
    if (++column == 24) {
      out += '\n';
      column = 0;
    }
  }
  // This avoids a blank line when the count is a multiple of 24. Empty input yields "{\n}".
  if (column != 0) out += '\n';
  out += '}';
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> ReadWholeFile(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected("cannot open " + path.string());
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  // Reaching end of file sets eof and fail, which is expected here, so only bad() is treated as a
  // read error.
  if (in.bad()) return tl::make_unexpected("cannot read " + path.string());
  return bytes;
}

tl::expected<void, std::string> WriteFileReplacing(const std::filesystem::path& path,
                                                   std::string_view content) {
  std::filesystem::path temporary = path;
  // The temporary file sits beside the target, and std::filesystem::rename replaces an existing
  // target.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The check runs after close(), so a failure while flushing buffered data is also reported.
    if (!out) return tl::make_unexpected("cannot write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    return tl::make_unexpected("cannot rename " + temporary.string() + ": " + error.message());
  }
  return {};
}

}  // namespace kvu::config::tools
