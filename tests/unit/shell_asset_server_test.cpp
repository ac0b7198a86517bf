/*
 * Tests ServeAsset and ContentTypeFor, first on a fixture table of Brotli-compressed rows and then
 * on the table embedded in the built application context. A request is cut at its query or
 * fragment and matched exactly against row keys, and anything unmatched falls back to the start
 * page. Each row declares its decompressed size, and a row that does not decompress to exactly
 * that many bytes is an error naming its key.
 */
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/shell/core/asset_server.h"

namespace kvu::shell {
namespace {

using ::testing::HasSubstr;

// Sizes the buffer with the encoder's worst-case bound, lets BrotliEncoderCompress overwrite
// `size` with the bytes actually written, then trims to that.
std::vector<std::uint8_t> Compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kPage = "<!doctype html><title>Updater</title>";
const std::string kScript = "console.log('ready');";

class AssetServerTest : public ::testing::Test {
 protected:
  // Builds the broken rows. corrupt_ flips one byte in the middle of the page's stream, trailing_
  // appends a byte after a complete stream, and /cut.txt keeps only the first half. /short.txt and
  // /long.txt pair intact data with a declared size one more or one less than the true length.
  AssetServerTest() {
    trailing_.push_back(0x00);
    corrupt_ = page_;
    corrupt_[corrupt_.size() / 2] ^= 0x5A;
    rows_ = {
        {"/assets/app.js", script_, kScript.size()},
        {"/index.html", page_, kPage.size()},
        {"/assets/app.css", style_, 3},
        {"/broken.png", corrupt_, kPage.size()},
        {"/short.txt", page_, kPage.size() + 1},
        {"/long.txt", page_, kPage.size() - 1},
        {"/trailing.txt", trailing_, kPage.size()},
        {"/cut.txt", std::span<const std::uint8_t>(page_).first(page_.size() / 2), kPage.size()},
    };
    // The rows are built from the member vectors, one through a span into page_, so those vectors
    // are fixture fields kept alongside table_.
    table_.assets = rows_;
  }

  // Members are initialized in declaration order before the constructor body runs, so these
  // compressed vectors already exist when the body copies and slices them.
  std::vector<std::uint8_t> page_ = Compress(kPage);
  std::vector<std::uint8_t> script_ = Compress(kScript);
  std::vector<std::uint8_t> style_ = Compress("a{}");
  std::vector<std::uint8_t> trailing_ = Compress(kPage);
  std::vector<std::uint8_t> corrupt_;
  std::vector<config::EmbeddedAsset> rows_;
  config::EmbeddedAssetTable table_;
};

// Matching is case-sensitive, does not resolve "..", and fails on a trailing slash, though a path
// missing its leading slash still matches. Every miss, including an empty path, "/" and unknown
// files, is served as /index.html.
TEST_F(AssetServerTest, RequestsAreServedByExactKeyAndOtherwiseWithTheStartPage) {
  struct Case {
    std::string request;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js?v=2", "/assets/app.js"},
      {"/assets/app.js#top", "/assets/app.js"},
      {"/?reload=1", "/index.html"},
      {"/favicon.ico", "/index.html"},
      {"/ASSETS/app.js", "/index.html"},
      {"/assets/app.js/", "/index.html"},
      {"/assets/../assets/app.js", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = ServeAsset(table_, c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->body, c.key == "/index.html" ? kPage : kScript) << c.request;
    EXPECT_EQ(served->content_type,
              c.key == "/index.html" ? "text/html;charset=utf-8" : "text/javascript")
        << c.request;
  }
  // The declared size 3 is the length of "a{}", so this row decodes and gets the CSS type.
  auto css = ServeAsset(table_, "/assets/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "a{}");
  EXPECT_EQ(css->content_type, "text/css");
}

TEST_F(AssetServerTest, RowsThatDoNotDecompressToTheirSizeAreErrors) {
  // The failure message reads served->body only when the call unexpectedly succeeded, which is the
  // case that message reports.
  for (const char* key : {"/broken.png", "/short.txt", "/long.txt", "/trailing.txt", "/cut.txt"}) {
    auto served = ServeAsset(table_, key);
    ASSERT_FALSE(served) << key << " gave " << served->body.size() << " bytes";
    EXPECT_THAT(served.error(), HasSubstr(key));
  }
}

// The third argument replaces the start page. It is given without a leading slash and one is
// added, which is why the missing page's error names "/home.html".
TEST_F(AssetServerTest, TheStartPageCanBeAnotherOrMissing) {
  auto script_start = ServeAsset(table_, "/", "assets/app.js");
  ASSERT_TRUE(script_start);
  EXPECT_EQ(script_start->key, "/assets/app.js");

  auto missing = ServeAsset(table_, "/nothing", "home.html");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("/home.html"));
}

// Types come from the final extension only, compared without case (".PNG"). Unknown extensions
// such as ".woff" or ".map", and names with no dot at all, even "/html", get
// application/octet-stream.
TEST(ContentTypeTest, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html;charset=utf-8"},
      {"/assets/index-Dta2W5W1.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-DAL11XFG.css", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.PNG", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/manifest.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/font.woff", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/app.js.map", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(ContentTypeFor(key), type) << key;
}

// Checks that every embedded row decompresses to its declared size, and that the first window's
// start page resolves the root to /index.html.
TEST(BuiltAssetTableTest, EveryRowIsServedWithItsSizeAndTheRootIsTheStartPage) {
  const config::AppContext context = config::build_app_context();
  ASSERT_FALSE(context.assets.assets.empty());
  for (const config::EmbeddedAsset& row : context.assets.assets) {
    auto served = ServeAsset(context.assets, row.key);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, row.key);
    EXPECT_EQ(served->body.size(), row.size);
  }
  auto root = ServeAsset(context.assets, "/", context.windows.at(0).start_page);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_EQ(root->content_type, "text/html;charset=utf-8");
}

}  // namespace
}  // namespace kvu::shell
