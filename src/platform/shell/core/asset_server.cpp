/*
 * Turns a request path into the decompressed body of an embedded file. KeyFor normalises the path
 * to a table key. ServeAsset looks that key up and falls back to the start page. Decompress
 * inflates the Brotli row in one pass into a buffer sized to the recorded length. ContentTypeFor
 * picks the content type from the key's suffix, so the response describes the row actually served.
 */
#include "platform/shell/core/asset_server.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace kvu::shell {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Rows are tried in order and the first matching suffix wins; the row with the empty extension is
// skipped in the loop and serves as the fallback.
constexpr std::array<ContentType, 10> kContentTypes = {{
    {".html", "text/html;charset=utf-8"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {"", "application/octet-stream"},
}};

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  // A suffix longer than the text can never match.
  if (text.size() < suffix.size()) return false;
  // Letters are compared in ASCII lower case, so "/LOGO.PNG" matches ".png".
  return std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                      auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// The table's key for a request path: no query or fragment, a leading "/", the start page
// for the root.
std::string KeyFor(std::string_view request_path, std::string_view start_page) {
  // "/app.js?v=2" becomes "/app.js", "" and "/" become "/index.html", and "assets/x.js" becomes
  // "/assets/x.js".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path == "/") return fmt::format("/{}", start_page);
  if (request_path.front() != '/') return fmt::format("/{}", request_path);
  return std::string(request_path);
}

// The deleter frees the decoder on every return path.
struct DestroyDecoder {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

tl::expected<std::string, std::string> Decompress(const config::EmbeddedAsset& asset) {
  auto failed = [&](std::string_view why) {
    return tl::make_unexpected(fmt::format("embedded file {} cannot be read: {}", asset.key, why));
  };
  std::unique_ptr<BrotliDecoderState, DestroyDecoder> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return failed("out of memory");

  // The output is exactly the recorded size and the decoder runs once over the whole input, so a
  // longer stream gives NEEDS_MORE_OUTPUT instead of growing the buffer.
  std::string body(asset.size, '\0');
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  std::size_t available_out = body.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(body.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // The stream ended, but unread compressed bytes remain.
      if (available_in != 0) return failed("data after the end of the stream");
      // With size 100 and 90 bytes decoded, available_out is 10, so the text reads "90 bytes
      // instead of 100".
      if (available_out != 0) {
        return failed(
            fmt::format("{} bytes instead of {}", asset.size - available_out, asset.size));
      }
      return body;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return failed(fmt::format("more than {} bytes", asset.size));
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return failed("the stream is cut short");
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  // An ERROR result leaves the switch and is described by the decoder's own error code.
  return failed(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
}

}  // namespace

std::string_view ContentTypeFor(std::string_view key) {
  // The query and fragment are stripped here as well, so a raw path can be passed in.
  key = key.substr(0, key.find_first_of("?#"));
  for (const ContentType& entry : kContentTypes) {
    if (!entry.extension.empty() && EndsWithIgnoringCase(key, entry.extension)) return entry.type;
  }
  // No known suffix gives the type "application/octet-stream".
  return kContentTypes.back().type;
}

tl::expected<AssetResponse, std::string> ServeAsset(const config::EmbeddedAssetTable& table,
                                                    std::string_view request_path,
                                                    std::string_view start_page) {
  // The fallback applies only when a key is absent; a row that exists but fails to decompress is
  // reported, not replaced.
  const config::EmbeddedAsset* asset = table.Find(KeyFor(request_path, start_page));
  // What the table does not hold is answered with the start page, as a single-page
  // application expects.
  if (asset == nullptr) asset = table.Find(KeyFor("", start_page));
  if (asset == nullptr) {
    return tl::make_unexpected(
        fmt::format("the embedded files have no start page /{}", start_page));
  }
  auto body = Decompress(*asset);
  if (!body) return tl::make_unexpected(body.error());
  // The key and type are those of the row served, so the fallback reports the start page's key
  // with an HTML type.
  return AssetResponse{std::string(asset->key), std::string(ContentTypeFor(asset->key)),
                       std::move(*body)};
}

}  // namespace kvu::shell
