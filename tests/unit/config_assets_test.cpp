/*
 * Checks the embedded page table against the built page folder and exercises the embedding tool.
 * The table's rows must match the files on disk key for key in sorted order, Brotli-decompress to
 * each file's bytes, and carry a script digest equal to an openssl hash of the single script. The
 * EmbedTool fixture writes a small page into a fresh temporary directory, runs the tool as a
 * process and reads the digest back from the source it writes.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/app_context.h"

namespace kvu::config {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> CommandOutput(const std::string& command) {
  // With pclose as deleter, the pipe is closed if a return leaves early; the success path releases
  // it first so the exit status can be checked without closing twice.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
    out.append(chunk.data(), n);
  }
  // A nonzero status discards the output, even if some bytes were read.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// The hash-source form of the file's digest, made by the openssl command rather than the
// library the embedding tool uses.
std::optional<std::string> OpensslDigest(const fs::path& file) {
  const std::string openssl = Quoted(KVU_OPENSSL);
  // -A keeps the base64 on one line. A 32-byte SHA-256 digest is 44 base64 characters, so with the
  // "'sha256-" prefix and the closing quote the result is 53 characters.
  auto base64 = CommandOutput(openssl + " dgst -sha256 -binary " + Quoted(file) + " | " + openssl +
                              " base64 -A");
  if (!base64) return std::nullopt;
  return "'sha256-" + *base64 + "'";
}

std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      // Keys take the table's form, with a leading slash and forward slashes, so dist/assets/a.js
      // becomes "/assets/a.js"; the map keeps them sorted.
      files["/" + entry.path().lexically_relative(folder).generic_string()] =
          ReadFile(entry.path());
    }
  }
  return files;
}

std::optional<std::string> Decompress(const EmbeddedAsset& row) {
  std::string out(row.size + 1, '\0');  // one spare byte shows a longer body
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(row.brotli.size(), row.brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  // size now holds the decoded length, so a body of a different length fails the comparison with
  // the file.
  out.resize(size);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the Xs in place and creates the directory, so each fixture gets a new
    // folder of its own.
    std::string pattern = (fs::temp_directory_path() / "kvu-config-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing in the destructor.
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path kPageDir = KVU_PAGE_DIR;

TEST(EmbeddedPage, HoldsEveryBuiltFileSortedAndDecompressingToItsBytes) {
  const EmbeddedAssetTable table = build_app_context().assets;
  const std::map<std::string, std::string> built = FilesBelow(kPageDir);
  ASSERT_FALSE(built.empty());

  std::vector<std::string> keys;
  for (const EmbeddedAsset& row : table.assets) keys.emplace_back(row.key);
  std::vector<std::string> built_keys;
  for (const auto& [key, bytes] : built) built_keys.push_back(key);
  EXPECT_EQ(keys, built_keys);  // both sorted

  for (const EmbeddedAsset& row : table.assets) {
    SCOPED_TRACE(std::string(row.key));
    auto it = built.find(std::string(row.key));
    ASSERT_NE(it, built.end());
    EXPECT_EQ(row.size, it->second.size());
    EXPECT_EQ(Decompress(row), it->second);
  }
}

TEST(EmbeddedPage, ScriptDigestIsTheSha256OfTheOneScript) {
  const EmbeddedAssetTable table = build_app_context().assets;
  std::vector<std::string> scripts;
  for (const EmbeddedAsset& row : table.assets) {
    if (row.key.starts_with("/assets/") && row.key.ends_with(".js")) scripts.emplace_back(row.key);
  }
  ASSERT_EQ(scripts.size(), 1u);
  // 53 is the length worked out at OpensslDigest; it is checked even when openssl is absent.
  EXPECT_EQ(table.script_digest.size(), 53u);
  if (std::string(KVU_OPENSSL).empty()) GTEST_SKIP() << "the openssl command is not installed";
  // substr(1) drops the key's leading slash, so the path stays under kPageDir rather than becoming
  // absolute.
  EXPECT_EQ(OpensslDigest(kPageDir / scripts[0].substr(1)), std::string(table.script_digest));
}

TEST(EmbeddedPage, FindMatchesKeysExactly) {
  const EmbeddedAssetTable table = build_app_context().assets;
  // Pointers are compared, so Find must return the row itself.
  for (const EmbeddedAsset& row : table.assets) EXPECT_EQ(table.Find(row.key), &row);
  ASSERT_NE(table.Find("/index.html"), nullptr);
  // These are near misses: a missing or doubled slash, other case, an extra suffix or query, and
  // the empty key.
  for (const char* miss : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "", "/",
                           "/favicon.ico", "/index.html?x", "//index.html"}) {
    EXPECT_EQ(table.Find(miss), nullptr) << miss;
  }
}

TEST(EmbeddedPage, FindNeedsNoOrderOfRows) {
  // The rows are out of key order, so a Find that relies on sorting could miss one.
  const std::array<EmbeddedAsset, 3> rows = {
      {{"/index.html", {}, 1}, {"/assets/b.js", {}, 2}, {"/assets/a.css", {}, 3}}};
  const EmbeddedAssetTable table{rows, ""};
  for (const EmbeddedAsset& row : rows) EXPECT_EQ(table.Find(row.key), &row) << row.key;
  EXPECT_EQ(table.Find("/assets/c.js"), nullptr);
}

class EmbedTool : public ::testing::Test {
 protected:
  // The tool's exit status and the digest in the source it wrote.
  struct Run {
    int status = -1;
    std::string digest;
  };

  Run Embed() {
    const fs::path output = dir_.Path() / "out.cpp";
    // Removing the output first means a file found after a failed run can only come from that run.
    fs::remove(output);
    Run run;
    run.status = std::system((Quoted(KVU_EMBED_ASSETS_TOOL) + " " + Quoted(page_) + " " +
                              Quoted(output) + " 2>/dev/null")
                                 .c_str());
    if (run.status == 0) {
      std::smatch match;
      const std::string source = ReadFile(output);
      // The pattern takes 43 base64 characters plus '=', the padding a 32-byte digest ends with.
      if (std::regex_search(source, match, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) {
        run.digest = match.str();
      }
    } else {
      EXPECT_FALSE(fs::exists(output));
    }
    return run;
  }

  void WritePage() {
    WriteFile(page_ / "index.html", "<script src=\"/assets/index-a1.js\"></script>");
    WriteFile(page_ / "assets/index-a1.js", "console.log(1);");
    WriteFile(page_ / "assets/index-b2.css", "body{margin:0}");
  }

  TempDir dir_;
  // This is declared after dir_, so it is initialised from the directory already created.
  fs::path page_ = dir_.Path() / "dist";
};

TEST_F(EmbedTool, DigestFollowsTheScriptAndNothingElse) {
  WritePage();
  const Run first = Embed();
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.digest.size(), 53u);
  if (!std::string(KVU_OPENSSL).empty()) {
    EXPECT_EQ(OpensslDigest(page_ / "assets/index-a1.js"), first.digest);
  }

  // Changing the stylesheet and start page and adding a file must leave the digest unchanged.
  WriteFile(page_ / "assets/index-b2.css", "body{margin:1px}");
  WriteFile(page_ / "index.html", "<!doctype html><script src=\"/assets/index-a1.js\"></script>");
  WriteFile(page_ / "assets/logo.svg", "<svg/>");
  EXPECT_EQ(Embed().digest, first.digest);

  WriteFile(page_ / "assets/index-a1.js", "console.log(2);");
  const Run changed = Embed();
  ASSERT_EQ(changed.status, 0);
  EXPECT_NE(changed.digest, first.digest);
  EXPECT_EQ(changed.digest.size(), 53u);
}

TEST_F(EmbedTool, RefusesAPageWithoutOneScriptOrWithoutStartPage) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path& page);
  } cases[] = {
      {"no script", [](const fs::path& p) { fs::remove(p / "assets/index-a1.js"); }},
      {"two scripts", [](const fs::path& p) { WriteFile(p / "assets/vendor-c3.js", "x"); }},
      {"no start page", [](const fs::path& p) { fs::remove(p / "index.html"); }},
      {"no folder", [](const fs::path& p) { fs::remove_all(p); }},
  };
  // Each case starts from a fresh valid page that embeds successfully, so the failure after spoil
  // comes from that one change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(page_);
    WritePage();
    ASSERT_EQ(Embed().status, 0);
    c.spoil(page_);
    EXPECT_NE(Embed().status, 0);
  }
}

}  // namespace
}  // namespace kvu::config
