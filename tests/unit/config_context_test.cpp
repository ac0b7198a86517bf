/*
 * Checks what build_app_context returns (identity, frontend paths, packaging, package metadata,
 * the single window and its default icon) and the icon and desktop-entry files in the config
 * source folder. Icon files are checked by reading their headers directly. The decoded window icon
 * is compared with ImageMagick's decode of the same PNG when convert is installed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.h"

namespace kvu::config {
namespace {

const std::filesystem::path kConfigDir = KVU_CONFIG_SOURCE_DIR;

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened records a test failure but still returns an empty vector, so
  // callers assert a size before indexing.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard output of a shell command; empty when it fails.
std::vector<std::uint8_t> CommandOutput(const std::string& command) {
  std::vector<std::uint8_t> out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<std::uint8_t, 4096> chunk;
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A nonzero exit discards any partial output, so a failing command shows up as a size mismatch.
  if (pclose(pipe.release()) != 0) out.clear();
  return out;
}

// Reads four bytes most significant first, the order PNG and icns use for sizes; the caller
// ensures at+3 is in range.
std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

TEST(AppContext, IdentityFrontendAndPackageDetails) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.identity.product_name, "Kelvantor Firmware Updater");
  EXPECT_EQ(context.identity.executable_name, "Kelvantor-Firmware-Updater");
  EXPECT_EQ(context.identity.version, "1.1.6");
  EXPECT_EQ(context.identity.identifier, "com.kelvantor.zup");

  EXPECT_EQ(context.frontend.dist_dir, "../dist");
  EXPECT_EQ(context.frontend.dev_server_url, "http://localhost:1420");
  EXPECT_EQ(
      context.packaging.icon_files,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(context.packaging.fixed_webview_runtime);
  EXPECT_TRUE(context.service_settings.empty());

  EXPECT_EQ(context.package.name, "Kelvantor Firmware Updater");
  EXPECT_EQ(context.package.version.major, 1u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 6u);
  EXPECT_EQ(context.package.authors, std::vector<std::string>{"Kelvantor"});
  EXPECT_EQ(context.package.description, "Beltpack updating tool");
  EXPECT_EQ(context.package.package_name, "Kelvantor-Firmware-Updater");
}

TEST(AppContext, OneMainWindowWithItsSettings) {
  const AppContext context = build_app_context();
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kelvantor Firmware Updater");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.inner_width, 800);
  EXPECT_EQ(w.inner_height, 600);
  // Placed by the operating system, no size limits.
  for (const std::optional<double>& unset :
       {w.x, w.y, w.min_width, w.min_height, w.max_width, w.max_height}) {
    EXPECT_FALSE(unset.has_value());
  }
  // On.
  for (bool on : {w.create_at_start, w.visible, w.focused, w.resizable, w.maximizable,
                  w.minimizable, w.closable, w.decorations, w.shadow, w.use_https_scheme,
                  w.drag_drop_enabled, w.scripts_enabled}) {
    EXPECT_TRUE(on);
  }
  // Off.
  for (bool off : {w.centered, w.fullscreen, w.maximized, w.transparent, w.always_on_top,
                   w.always_on_bottom, w.skip_taskbar, w.content_protected, w.zoom_hotkeys_enabled,
                   w.browser_extensions_enabled, w.incognito}) {
    EXPECT_FALSE(off);
  }
  // The start page is a row of the embedded table.
  EXPECT_NE(context.assets.Find("/" + w.start_page), nullptr);
}

TEST(AppContext, DefaultWindowIconIsTheDecodedIconSetImage) {
  const AppContext context = build_app_context();
  const DefaultWindowIcon& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at 4 bytes of RGBA each is 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  // ImageMagick's decode of the same file: straight alpha, rows top to bottom.
  if (std::string(KVU_CONVERT).empty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const std::vector<std::uint8_t> reference =
      CommandOutput(std::string("'") + KVU_CONVERT + "' '" +
                    (kConfigDir / "icons/32x32.png").string() + "' -depth 8 rgba:-");
  ASSERT_EQ(reference.size(), 4096u);
  // std::equal reads as many bytes from reference as icon.rgba has, and the assertions above make
  // both 4096.
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), reference.begin()));
}

TEST(IconSet, PackagingPngsAreRgba8OfTheirSizes) {
  const struct {
    const char* file;
    std::uint32_t side;
  } cases[] = {{"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> png = ReadFile(kConfigDir / c.file);
    // 33 bytes is the signature plus a whole IHDR chunk: a 4-byte length, a 4-byte type, 13 data
    // bytes and a 4-byte CRC.
    ASSERT_GE(png.size(), 33u);
    // The IHDR chunk follows the 8-byte signature: width, height, bit depth, colour type.
    EXPECT_EQ(BigEndian32(png, 16), c.side);
    EXPECT_EQ(BigEndian32(png, 20), c.side);
    EXPECT_EQ(png[24], 8);  // bits per channel
    EXPECT_EQ(png[25], 6);  // RGBA
  }
  const std::vector<std::uint8_t> icns = ReadFile(kConfigDir / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  // An icns file starts with its magic and then its total length, big-endian, which must equal the
  // file's size.
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(BigEndian32(icns, 4), icns.size());
}

TEST(IconSet, WindowsIconGroupHasSixSizes) {
  const std::vector<std::uint8_t> ico = ReadFile(kConfigDir / "icons/icon.ico");
  // This is the 6-byte directory header plus six 16-byte entries.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(ico[0] | ico[1] << 8, 0);  // reserved
  EXPECT_EQ(ico[2] | ico[3] << 8, 1);  // icon, not cursor
  // The image count is little-endian in bytes 4 and 5; the loop below relies on it being six.
  ASSERT_EQ(ico[4] | ico[5] << 8, 6);
  const int sides[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    // Entries follow the header in 16-byte steps, and the first two bytes of each are the width
    // and the height.
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    // A side of 256 is written as 0.
    EXPECT_EQ(ico[entry] == 0 ? 256 : ico[entry], sides[i]);
    EXPECT_EQ(ico[entry + 1] == 0 ? 256 : ico[entry + 1], sides[i]);
  }
}

TEST(DesktopEntry, NamesTheExecutableAndItsIcon) {
  const std::vector<std::uint8_t> bytes = ReadFile(KVU_DESKTOP_ENTRY);
  const std::string text(bytes.begin(), bytes.end());
  // The newline before each key, or after the group header, makes a match a whole line rather than
  // part of a longer value.
  for (const char* line : {"[Desktop Entry]\n", "\nName=Kelvantor Firmware Updater\n",
                           "\nExec=Kelvantor-Firmware-Updater\n",
                           "\nIcon=kelvantor-firmware-updater\n", "\nCategories=Utility;\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kvu::config
