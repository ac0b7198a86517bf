#include "firmware_image/firmware_image.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "win32_system_text.h"

namespace kvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most memory this process has held so far, in KiB.
long PeakMemoryKib() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

const std::string kShortFile =
    R"(read upgrade file failed: Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })";

// A 36-byte header with the given image length and version bytes 100..123, then `tail` bytes.
std::vector<std::uint8_t> File(std::uint32_t image_length, std::size_t tail) {
  std::vector<std::uint8_t> bytes(FirmwareImage::kHeaderSize + tail);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = 0xFF;
  for (std::size_t i = 0; i < 4; ++i)
    bytes[8 + i] = static_cast<std::uint8_t>(image_length >> (8 * i));
  for (std::size_t i = 0; i < VersionInfo::kSize; ++i)
    bytes[12 + i] = static_cast<std::uint8_t>(100 + i);
  for (std::size_t i = 0; i < tail; ++i) bytes[36 + i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

class FirmwareImageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("kvu-firmware-image-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path dir_;
};

TEST_F(FirmwareImageTest, ChecksTheLengthsAndKeepsEveryByte) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  std::vector<std::uint8_t> thirty_five = File(0, 0);
  thirty_five.pop_back();
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"35_bytes", thirty_five, false},
      {"header_only", File(0, 0), true},
      {"image_one_short", File(10, 9), false},
      {"image_exact", File(10, 10), true},
      {"image_with_surplus", File(4, 9), true},
      {"length_all_ones", File(0xFFFFFFFF, 64), false},
      {"length_past_4_gib_if_wrapped", File(0xFFFFFFE0, 0), false},
      {"larger_than_first_read", File(200000, 200001), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = FirmwareImage::Read(Write(c.what, c.bytes));
    if (!c.accepted) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), kShortFile);
      continue;
    }
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->content, c.bytes);
    EXPECT_EQ(image->image_length,
              c.bytes[8] | c.bytes[9] << 8 | c.bytes[10] << 16 | c.bytes[11] << 24);
    EXPECT_EQ(image->version_info, VersionInfo::FromBytes(c.bytes.data() + 12));
  }
}

TEST_F(FirmwareImageTest, HeaderOnlyFileGivesItsVersionRecord) {
  const auto image = FirmwareImage::Read(Write("header.bxf", File(0, 0)));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->content.size(), 36u);
  EXPECT_EQ(image->image_length, 0u);
  EXPECT_EQ(image->version_info.DebugText(),
            "VersionInfo { ver_major: 100, ver_minor: 101, ver_product: 102, ver_rev: 103, "
            "ver_type: 104, ver_source: [105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, "
            "116, 117, 118, 119, 120, 121, 122, 123] }");
}

#ifdef _WIN32
using test::SystemText;
#endif

TEST_F(FirmwareImageTest, ReportsOpenAndReadFailures) {
  const std::string valid = Write("valid.bxf", File(0, 0));
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
#ifdef _WIN32
      // The system's code and message, not the C runtime's "No such file or directory".
      {(dir_ / "missing.bxf").string(),
       "open upgrade file failed: Os { code: 2, kind: NotFound, message: \"" + SystemText(2) +
           "\" }"},
      {dir_.string(),
       "open upgrade file failed: Os { code: 5, kind: PermissionDenied, message: \"" +
           SystemText(5) + "\" }"},
#else
      {(dir_ / "missing.bxf").string(),
       R"(open upgrade file failed: Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
#endif
      // Must not fall back to the file named by the part before the NUL.
      {valid + std::string("\0.old", 5),
       R"(open upgrade file failed: Error { kind: InvalidInput, message: "file name contained an unexpected NUL byte" })"},
#ifndef _WIN32
      {dir_.string(), R"(failed to read: Os { code: 21, kind: Other, message: "Is a directory" })"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto image = FirmwareImage::Read(c.path);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), c.text);
  }
}

#ifdef _WIN32
// Another program that holds the file open, to write it or to delete it, does not keep the
// upgrade from reading it.
TEST_F(FirmwareImageTest, ReadsAFileThatAnotherProgramHoldsOpen) {
  const std::string path = Write("held.bxf", File(0, 0));
  const HANDLE other = CreateFileW(fs::path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const auto image = FirmwareImage::Read(path);
  const auto size = FileSize(path);
  CloseHandle(other);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->content.size(), 36u);
  ASSERT_TRUE(size.has_value()) << size.error().Debug();
  EXPECT_EQ(*size, 36u);
}
#endif

// Nothing but a regular file of a possible size is read, and the refusal comes before any
// read: a device that never ends, a FIFO without a writer (whose open must not wait for one)
// and a sparse file past the header's limit each fail at once, and none of them makes the
// reader set memory aside.
TEST_F(FirmwareImageTest, RefusesWhatCannotBeAnUpgradeFileBeforeReadingIt) {
  const std::string not_regular =
      R"(failed to read: Error { kind: InvalidInput, message: "not a regular file" })";
  const std::string too_large =
      R"(failed to read: Error { kind: InvalidInput, message: "too large to be an upgrade file" })";

  const fs::path sparse = dir_ / "sparse.bxf";
  { std::ofstream(sparse, std::ios::binary) << std::string(48, '\0'); }
  fs::resize_file(sparse, FirmwareImage::kMaxFileSize + 1);

  struct Case {
    std::string path;
    std::string text;
  };
  std::vector<Case> cases = {{sparse.string(), too_large}};
#ifdef _WIN32
  // A pipe whose server never writes.
  const std::string pipe_name =
      "\\\\.\\pipe\\kvu-firmware-image-" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1,
                                         4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({"NUL", not_regular});
  cases.push_back({pipe_name, not_regular});
#else
  const fs::path fifo = dir_ / "pipe.bxf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"/dev/zero", not_regular});
  cases.push_back({fifo.string(), not_regular});
#endif

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const long before = PeakMemoryKib();
    auto reading = std::async(std::launch::async, [&] { return FirmwareImage::Read(c.path); });
    if (reading.wait_for(10s) != std::future_status::ready) {
#ifdef _WIN32
      // A reader stuck on the pipe: its end lets it go.
      DisconnectNamedPipe(server);
#else
      // A reader stuck in the open of the FIFO: a writer's open lets it go.
      const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
#endif
      ADD_FAILURE() << "the read did not end";
    }
    const auto image = reading.get();
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), c.text);
    EXPECT_LT(PeakMemoryKib() - before, 64 * 1024) << "KiB more at the peak";
  }
#ifdef _WIN32
  CloseHandle(server);
#endif
}

TEST(VersionInfoTest, TakesTheBytesInWireOrder) {
  std::uint8_t bytes[VersionInfo::kSize] = {1, 2, 3, 4, 5};
  EXPECT_EQ(VersionInfo::FromBytes(bytes).DebugText(),
            "VersionInfo { ver_major: 1, ver_minor: 2, ver_product: 3, ver_rev: 4, ver_type: 5, "
            "ver_source: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  for (std::size_t i = 0; i < VersionInfo::kSize; ++i)
    bytes[i] = static_cast<std::uint8_t>(200 + i);
  const VersionInfo info = VersionInfo::FromBytes(bytes);
  EXPECT_EQ(info.ver_major, 200);
  EXPECT_EQ(info.ver_minor, 201);
  EXPECT_EQ(info.ver_product, 202);
  EXPECT_EQ(info.ver_rev, 203);
  EXPECT_EQ(info.ver_type, 204);
  EXPECT_EQ(info.ver_source.front(), 205);
  EXPECT_EQ(info.ver_source.back(), 223);
}

}  // namespace
}  // namespace kvu
