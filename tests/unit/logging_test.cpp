/*
 * Checks logging: the line format, the process-wide logger set by Install, and the outputs
 * StartLogOutputs opens, which are a Console and one append file per LogSettings::log_files name.
 * A Logger holds spdlog sinks, a threshold level and a clock. Write drops records below the
 * threshold before reading the clock, then hands one formatted line to every sink. A failing sink
 * is reported on standard error and the rest still get the line. With nothing installed every
 * record is dropped, and Install may swap loggers while other threads are writing.
 */
#include "main/logging.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "main/log_directory.h"
#include "main/log_line.h"
#include "main/log_outputs.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <random>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "remove_tree.h"
#include "win32_system_text.h"

namespace kvu::log {
namespace {

namespace fs = std::filesystem;

// Layout: [date][time][LEVEL][target] message, then a line feed. kServiceTarget gives this target
// and ExampleTime gives this date and time.
constexpr std::string_view kExampleLine =
    "[2025-05-02][14:03:07][INFO][Kelvantor_Firmware_Updater] Upgrade Complete for COM7\n";

// Fills std::tm as the C library expects, with the year less 1900 and months counted from 0, and
// does no normalising. Year 987 becomes tm_year -913 and still prints as 0987.
std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

std::tm ExampleTime() {
  return MakeTime(2025, 5, 2, 14, 3, 7);
}

// Sizes the buffer from file_size, then shrinks it to the byte count actually read.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content(fs::file_size(path), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Splits on line feeds and drops each terminator. Text after the last line feed is not returned
// and fails the check, so "a\nb" yields {"a"} plus a failure. Empty text yields no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

class TempDir {
 public:
  // Gives each test its own new directory under the gtest temporary directory.
  TempDir() {
#ifdef _WIN32
    // create_directory returns false when the name already exists, so random suffixes are drawn
    // until one is newly made.
    std::random_device random;
    do {
      path_ = fs::path(testing::TempDir()) / ("logging_test." + std::to_string(random()));
    } while (!fs::create_directory(path_));
#else
    // mkdtemp replaces the six X characters inside the buffer itself, so the path is read back
    // from pattern afterwards.
    std::string pattern = (fs::path(testing::TempDir()) / "logging_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
  }
  // Removes the directory and all it holds. Copying is deleted, so this happens exactly once.
  ~TempDir() {
    test::RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& Path() const {
    return path_;
  }

 private:
  fs::path path_;
};

// Keeps what each record brought: the line as written and its source location.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // One record as the sink received it: the formatted line, plus the source file and line the
  // logger attached.
  struct Entry {
    std::string line;
    std::string file;
    int line_number;
  };

  // Both readers take the base_sink mutex, the one held while sink_it_ runs, so they never see a
  // half-appended vector.
  std::vector<Entry> Entries() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 protected:
  // Formats with the sink's own formatter, so the stored line is exactly what a real output would
  // write. A missing source filename is stored as an empty string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    entries_.push_back(
        {fmt::to_string(line), msg.source.filename ? msg.source.filename : "", msg.source.line});
  }
  void flush_() override {}

 private:
  std::vector<Entry> entries_;
};

// Throws a std::runtime_error when standard is true, otherwise a plain int, so both kinds of throw
// reach the logger's reporting.
class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ThrowingSink(bool standard) : standard_(standard) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (standard_) throw std::runtime_error("sink broke");
    throw 42;
  }
  void flush_() override {}

 private:
  bool standard_;
};

// Keeps each piece the standard-output copy was given.
class PieceConsole final : public Console {
 public:
  // Appends under a lock because the logger may call Write from threads other than the one reading
  // Text.
  void Write(std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.append(text);
  }
  std::string Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Counts its readings so tests can tell whether a record was timed.
struct CountingClock {
  // The counter is shared, so every copy of the clock the logger keeps counts into the value the
  // test reads.
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  LogClock Clock() const {
    return [readings = readings] {
      ++*readings;
      return ExampleTime();
    };
  }
};

// This test must run before any other in its process, as ctest runs it.
TEST(LoggingTest, DropsEveryRecordWhileNothingIsInstalled) {
  // With no logger installed, Enabled is false at every level and KVU_LOG_ERROR does not evaluate
  // its arguments. Neither Write nor WritePageRecord prints anything.
  const auto check_dropped = [] {
    for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      EXPECT_FALSE(Enabled(level));
    }
    int messages_built = 0;
    const auto build = [&] { return ++messages_built; };
    testing::internal::CaptureStdout();
    KVU_LOG_ERROR("never built {}", build());
    Write(Level::Error, kServiceTarget, "dropped");
    WritePageRecord(Level::Error, "dropped", std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(messages_built, 0);
  };
  check_dropped();

  auto sink = std::make_shared<RecordingSink>();
  // Installs a real logger only to show that Install(nullptr) goes back to dropping records, and
  // that the Enabled call wrote nothing to the sink.
  Install(std::make_shared<const Logger>(std::vector<spdlog::sink_ptr>{sink}, Level::Info,
                                         ExampleTime));
  EXPECT_TRUE(Enabled(Level::Info));
  Install(nullptr);
  check_dropped();
  EXPECT_EQ(sink->Count(), 0u);
}

TEST(LoggingTest, FormatsLines) {
  struct Case {
    std::tm when;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  // Years below 1000 are zero-padded to four digits. Messages go out verbatim, with line breaks,
  // tabs, quotes and format specifiers untouched. An empty message leaves a space after the
  // target, and an empty target gives [].
  const Case cases[] = {
      {ExampleTime(), Level::Info, kServiceTarget, "Upgrade Complete for COM7", kExampleLine},
      {MakeTime(987, 1, 2, 3, 4, 5), Level::Warn, "t", "first\nsecond\r\n\tthird",
       "[0987-01-02][03:04:05][WARN][t] first\nsecond\r\n\tthird\n"},
      {MakeTime(2024, 12, 31, 23, 59, 59), Level::Error, "webview:f@app://x/a.js:1:2", "",
       "[2024-12-31][23:59:59][ERROR][webview:f@app://x/a.js:1:2] \n"},
      {MakeTime(2025, 10, 11, 0, 0, 0), Level::Debug, "a b", "%v {} [x]",
       "[2025-10-11][00:00:00][DEBUG][a b] %v {} [x]\n"},
      {MakeTime(2025, 1, 1, 12, 30, 9), Level::Trace, "", "\"quoted\"",
       "[2025-01-01][12:30:09][TRACE][] \"quoted\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.when, c.level, c.target, c.message), c.line);
  }
}

TEST(LoggingTest, WritesTheSameLinesToStandardOutputAndBothFiles) {
  const TempDir temp;
  // Neither folder exists yet, as on a machine's first start.
  const fs::path directory = temp.Path() / "com.kelvantor.zup" / "logs";
  const LogSettings settings;
  PieceConsole standard_output;
  // StartLogOutputs must create both missing directory levels. The console and both files then
  // receive identical text.
  auto logger = StartLogOutputs(settings, directory, ExampleTime, standard_output);
  ASSERT_TRUE(logger) << logger.error();
  Install(*logger);

  KVU_LOG_INFO("Upgrade Complete for {}", "COM7");
  // A multi-line message gets one header and keeps its inner line break.
  KVU_LOG_ERROR("first line\nsecond line");
  const std::string written = standard_output.Text();
  Install(nullptr);

  const std::string expected = std::string(kExampleLine) +
                               "[2025-05-02][14:03:07][ERROR][Kelvantor_Firmware_Updater] "
                               "first line\nsecond line\n";
  EXPECT_EQ(written, expected);
  ASSERT_EQ(settings.log_files.size(), 2u);
  for (const std::string& name : settings.log_files) {
    EXPECT_EQ(ReadFile(directory / name), expected) << name;
  }
}

TEST(LoggingTest, TheFilesAreTheProductsAndTheApplicationsLog) {
  EXPECT_EQ(LogSettings{}.log_files, (std::vector<std::string>{"Kelvantor Firmware Updater.log",
                                                               "Kelvantor-Firmware-Updater.log"}));
}

// The read end is closed before anything is written, so every write to the pipe fails. The console
// loses the line and reports why exactly once, yet each log file still receives it.
TEST(LoggingTest, AStandardOutputThatRefusesLinesStillLeavesOneLinePerFile) {
  const TempDir temp;
  const LogSettings settings;
  int ends[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(pipe(ends), 0);
#endif
  close(ends[0]);  // nobody will ever read: every write fails
  std::mutex mutex;
  std::vector<std::string> reports;
  {
    // QueuedConsole writes to the pipe through a queue and passes each failure text to the
    // callback. The mutex guards the shared reports vector, which is read only after the console
    // has left scope.
    QueuedConsole standard_output(ends[1], QueuedConsole::kDefaultQueueBytes,
                                  [&](std::string_view why) {
                                    const std::lock_guard<std::mutex> lock(mutex);
                                    reports.emplace_back(why);
                                  });
    auto logger = StartLogOutputs(settings, temp.Path(), ExampleTime, standard_output);
    ASSERT_TRUE(logger) << logger.error();
    (*logger)->Write(Level::Info, kServiceTarget, "Upgrade Complete for COM7");
    // Drain waits up to ten seconds for the queue to empty. Lost counts the one line that could
    // not be written.
    ASSERT_TRUE(standard_output.Drain(std::chrono::seconds(10)));
    EXPECT_EQ(standard_output.Lost(), 1u);
  }
  // The write end is closed only after the console, its last user, has been destroyed.
  close(ends[1]);

#ifdef _WIN32
  // The C runtime's reading of the refusal differs between Windows and Wine.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].empty());
#else
  // On POSIX the report is exactly the EPIPE text.
  EXPECT_EQ(reports, std::vector<std::string>{std::generic_category().message(EPIPE)});
#endif
  for (const std::string& name : settings.log_files) {
    EXPECT_EQ(ReadFile(temp.Path() / name), kExampleLine) << name;
  }
}

struct SizeCase {
  const char* name;
  // Content of each file before the start; nullopt: no file.
  std::optional<std::size_t> product_size;
  std::optional<std::size_t> application_size;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << c.name;
}

class SizeRuleTest : public testing::TestWithParam<SizeCase> {};

// Prefills each file with as many x bytes as its SizeCase says, starts the outputs and writes one
// line. A file at or under 10,000,000 bytes must keep its content with the line appended. A larger
// one must be replaced by the line alone.
TEST_P(SizeRuleTest, JudgesEachFileByItself) {
  const SizeCase& c = GetParam();
  const TempDir temp;
  const LogSettings settings;
  const std::optional<std::size_t> sizes[] = {c.product_size, c.application_size};
  for (std::size_t i = 0; i < 2; ++i) {
    if (sizes[i]) WriteFile(temp.Path() / settings.log_files[i], std::string(*sizes[i], 'x'));
  }

  PieceConsole standard_output;
  auto logger = StartLogOutputs(settings, temp.Path(), ExampleTime, standard_output);
  ASSERT_TRUE(logger) << logger.error();
  (*logger)->Write(Level::Info, kServiceTarget, "Upgrade Complete for COM7");

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(settings.log_files[i]);
    const std::string content = ReadFile(temp.Path() / settings.log_files[i]);
    // For example, 10,000,001 gives kept 0, so the file holds only the example line. 10,000,000
    // gives 10,000,000 x bytes followed by the line.
    const std::size_t kept = sizes[i] && *sizes[i] <= 10'000'000 ? *sizes[i] : 0;
    ASSERT_EQ(content.size(), kept + kExampleLine.size());
    EXPECT_EQ(content.find_first_not_of('x'), kept);
    EXPECT_EQ(content.substr(kept), kExampleLine);
  }
}

// One file sits exactly at the limit and the other one byte over, in both orders, so the rule is
// seen to apply to each file separately.
INSTANTIATE_TEST_SUITE_P(
    LoggingTest, SizeRuleTest,
    testing::Values(SizeCase{"ExactLimitStaysOneOverIsDeleted", 10'000'000, 10'000'001},
                    SizeCase{"OneOverIsDeletedExactLimitStays", 10'000'001, 10'000'000},
                    SizeCase{"MissingBeginsEmptyOtherKeepsContent", std::nullopt, 10'000'000}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// With Info as threshold, Debug and Trace records are dropped without reading the clock. A written
// record reads the clock once, however many sinks there are.
TEST(LoggingTest, DropsDebugAndTraceBeforeReadingTheClock) {
  struct Case {
    Level level;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {{Level::Error, "ERROR"},
                        {Level::Warn, "WARN"},
                        {Level::Info, "INFO"},
                        {Level::Debug, std::nullopt},
                        {Level::Trace, std::nullopt}};
  const CountingClock counting;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  const Logger logger({first, second}, Level::Info, counting.Clock());
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    const int readings = *counting.readings;
    logger.Write(c.level, "target", "message");
    // Enabled must agree with whether the record was written.
    EXPECT_EQ(logger.Enabled(c.level), c.name.has_value());
    // One reading per record, however many outputs.
    EXPECT_EQ(*counting.readings - readings, c.name ? 1 : 0);
    if (c.name) ++written;
    const auto entries = first->Entries();
    ASSERT_EQ(entries.size(), written);
    ASSERT_EQ(second->Count(), written);
    if (c.name) {
      const std::string line = fmt::format("[2025-05-02][14:03:07][{}][target] message\n", *c.name);
      EXPECT_EQ(entries.back().line, line);
      EXPECT_EQ(second->Entries().back().line, line);
    }
  }
}

// PageLevel accepts only 1 to 5, and records at 1 and 2 fall below Info and are dropped. The
// target is webview, or webview: followed by the location when one is given. The optional file and
// line become the record's source location, empty and 0 when absent.
TEST(LoggingTest, PageRecordsGetTheWebviewTarget) {
  struct Case {
    int number;
    std::optional<std::string_view> location;
    std::optional<std::string_view> file;
    std::optional<std::uint32_t> line;
    std::optional<std::string_view> written;
  };
  const Case cases[] = {
      {3, std::nullopt, std::nullopt, std::nullopt,
       "[2025-05-02][14:03:07][INFO][webview] page message\n"},
      {5, "handleClick@app://localhost/assets/index-4f2a.js:12:34", "index.tsx", 88,
       "[2025-05-02][14:03:07][ERROR][webview:handleClick@app://localhost/assets/"
       "index-4f2a.js:12:34] page message\n"},
      {4, "<anonymous>@app://localhost/a.js:1:2", std::nullopt, std::nullopt,
       "[2025-05-02][14:03:07][WARN][webview:<anonymous>@app://localhost/a.js:1:2] page "
       "message\n"},
      {2, "f@app://localhost/a.js:1:2", std::nullopt, std::nullopt, std::nullopt},
      {1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  auto sink = std::make_shared<RecordingSink>();
  Install(std::make_shared<const Logger>(std::vector<spdlog::sink_ptr>{sink}, Level::Info,
                                         ExampleTime));
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::optional<Level> level = PageLevel(c.number);
    ASSERT_TRUE(level);
    WritePageRecord(*level, "page message", c.location, c.file, c.line);
    if (c.written) ++written;
    const auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), written);
    if (c.written) {
      EXPECT_EQ(entries.back().line, *c.written);
      EXPECT_EQ(entries.back().file, c.file.value_or(""));
      EXPECT_EQ(entries.back().line_number, static_cast<int>(c.line.value_or(0)));
    }
  }
  Install(nullptr);
  // Numbers outside 1 to 5 give no level.
  for (const int number : {0, 6, -1, 100}) EXPECT_EQ(PageLevel(number), std::nullopt) << number;
}

// Eight threads write 10,000 records each into two files opened with OpenAppendFile. Each file
// must end with all 80,000 lines whole, each thread's records in the order it wrote them.
TEST(LoggingTest, EightThreadsKeepEveryLineWholeInBothFiles) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 10'000;
  const TempDir temp;
  const fs::path paths[] = {temp.Path() / "one.log", temp.Path() / "two.log"};
  std::vector<spdlog::sink_ptr> outputs;
  for (const fs::path& path : paths) {
    auto file = OpenAppendFile(path);
    ASSERT_TRUE(file) << file.error();
    outputs.push_back(*file);
  }
  const Logger logger(std::move(outputs), Level::Info, ExampleTime);
  const auto message = [](int thread, int record) {
    // {:->80} right-aligns the '|' in 80 characters padded with '-', so every line exceeds a
    // hundred characters.
    return fmt::format("record {} of thread {}, long enough to need more than one copy: {:->80}",
                       record, thread, '|');
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string target = fmt::format("thread-{}", t);
      for (int r = 0; r < kRecords; ++r) logger.Write(Level::Info, target, message(t, r));
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const std::vector<std::string> lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    // Each thread's lines appear whole and in the order it wrote them.
    int next[kThreads] = {};
    constexpr std::string_view kPrefix = "[2025-05-02][14:03:07][INFO][thread-";
    for (const std::string& line : lines) {
      ASSERT_EQ(line.compare(0, kPrefix.size(), kPrefix), 0) << line;
      // Reads a single digit, which works only while kThreads is at most 10.
      const int t = line[kPrefix.size()] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // next[t] is the record thread t should show next, so a torn line or any reordering within
      // one thread fails here.
      ASSERT_EQ(line + "\n", FormatLogLine(ExampleTime(), Level::Info, fmt::format("thread-{}", t),
                                           message(t, next[t])));
      ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords) << t;
  }
}

// Writers log through the installed logger while the main thread swaps between two loggers. Each
// record must land in exactly one sink, so the two counts add up to every record written.
TEST(LoggingTest, InstallingAgainWhileOtherThreadsWriteLosesNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 2'000;
  const auto make_logger = [](const std::shared_ptr<RecordingSink>& sink) {
    return std::make_shared<const Logger>(std::vector<spdlog::sink_ptr>{sink}, Level::Info,
                                          ExampleTime);
  };
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  const std::shared_ptr<const Logger> loggers[] = {make_logger(first), make_logger(second)};
  Install(loggers[0]);

  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRecords; ++r) KVU_LOG_INFO("record {}", r);
      --running;
    });
  }
  // Swaps on every round until all writers finish. round starts at 1, so the first swap installs
  // the second logger.
  for (int round = 1; running > 0; ++round) {
    Install(loggers[round % 2]);
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  Install(nullptr);
  EXPECT_EQ(first->Count() + second->Count(), static_cast<std::size_t>(kThreads * kRecords));
}

#ifndef _WIN32
// /dev/full refuses every write, and a FIFO opens without a reader only on POSIX systems.
TEST(LoggingTest, FailingOutputIsReportedAndTheOthersStillGetTheLine) {
  // /dev/full opens normally but fails every write with ENOSPC.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> full_stream(std::fopen("/dev/full", "w"),
                                                                    &std::fclose);
  ASSERT_NE(full_stream, nullptr);
  auto full_file = OpenAppendFile("/dev/full");
  ASSERT_TRUE(full_file) << full_file.error();
  const std::string no_space = std::generic_category().message(ENOSPC);
  struct Case {
    const char* name;
    spdlog::sink_ptr failing;
    std::string report;
  };
  // Each failing output sits between two recording sinks. The report is the file path or stream
  // label followed by the system text, the exception's message, or a fixed text for a non-standard
  // throw.
  const Case cases[] = {
      {"file", *full_file, "/dev/full: " + no_space},
      {"stream", StreamOutput(full_stream.get(), "test stream"), "test stream: " + no_space},
      {"exception", std::make_shared<ThrowingSink>(true), "sink broke"},
      {"other throw", std::make_shared<ThrowingSink>(false), "the output failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = std::make_shared<RecordingSink>();
    auto after = std::make_shared<RecordingSink>();
    const Logger logger({before, c.failing, after}, Level::Info, ExampleTime);
    testing::internal::CaptureStderr();
    // Two writes must give two reports, so a failing output is reported on every record, not only
    // the first.
    EXPECT_NO_THROW(logger.Write(Level::Info, kServiceTarget, "Upgrade Complete for COM7"));
    EXPECT_NO_THROW(logger.Write(Level::Info, kServiceTarget, "Upgrade Complete for COM7"));
    const std::string reports = testing::internal::GetCapturedStderr();
    const std::string report = "A log line was lost on one output: " + c.report + "\n";
    EXPECT_EQ(reports, report + report);
    for (const auto& sink : {before, after}) {
      const auto entries = sink->Entries();
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].line, kExampleLine);
      EXPECT_EQ(entries[1].line, kExampleLine);
    }
  }
}

// StartLogOutputs fails with the system text for the step's errno. That is ENOTDIR when a path
// part is a regular file, EISDIR when a log file name is a directory, and ENXIO when it is a FIFO
// with no reader.
TEST(LoggingTest, StartFailsWithTheSystemsDescription) {
  const LogSettings settings;
  struct Case {
    const char* name;
    // Prepares the temporary directory and gives the log directory to start with.
    std::function<fs::path(const fs::path&)> prepare;
    int error;
  };
  const Case cases[] = {
      {"directory under a regular file",
       [](const fs::path& temp) {
         WriteFile(temp / "plain", "x");
         return temp / "plain" / "logs";
       },
       ENOTDIR},
      {"directory at a log file's path",
       [&](const fs::path& temp) {
         fs::create_directories(temp / "logs" / settings.log_files[0]);
         return temp / "logs";
       },
       EISDIR},
      {"FIFO without a reader at a log file's path",
       [&](const fs::path& temp) {
         fs::create_directories(temp / "logs");
         EXPECT_EQ(mkfifo((temp / "logs" / settings.log_files[1]).c_str(), 0600), 0);
         return temp / "logs";
       },
       ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir temp;
    PieceConsole standard_output;
    const auto logger =
        StartLogOutputs(settings, c.prepare(temp.Path()), ExampleTime, standard_output);
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error(), std::generic_category().message(c.error));
  }
}

#else
using test::SystemText;

// On Windows, a directory in place of a log file gives the system's access-denied text.
TEST(LoggingTest, StartFailsWithTheSystemsMessage) {
  const TempDir temp;
  const LogSettings settings;
  fs::create_directories(temp.Path() / "logs" / settings.log_files[0]);
  PieceConsole standard_output;
  const auto logger = StartLogOutputs(settings, temp.Path() / "logs", ExampleTime, standard_output);
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error(), SystemText(ERROR_ACCESS_DENIED));
}

// While the application runs, other processes may read, write and delete its log files.
TEST(LoggingTest, TheOpenLogFilesStayOpenToOtherProcesses) {
  const TempDir temp;
  const LogSettings settings;
  PieceConsole standard_output;
  auto logger = StartLogOutputs(settings, temp.Path(), ExampleTime, standard_output);
  ASSERT_TRUE(logger) << logger.error();
  for (const std::string& name : settings.log_files) {
    SCOPED_TRACE(name);
    const fs::path path = temp.Path() / name;
    const HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
  }
  testing::internal::CaptureStderr();
  (*logger)->Write(Level::Info, kServiceTarget, "Upgrade Complete for COM7");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(standard_output.Text(), kExampleLine);
}
#endif

#if defined(__linux__)
// Sets or clears one environment variable for the scope and puts it back afterwards.
class ScopedEnv {
 public:
  // Copies the old value before changing it, because setenv may invalidate the pointer getenv
  // returned. A null value unsets the variable. name_ is kept as a pointer, so it must outlive the
  // object, as the literals here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // Restores the saved value, or unsets the variable if there was none.
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// XDG_DATA_HOME is used only when set to an absolute path. Otherwise the directory is
// HOME/.local/share, which needs an absolute HOME. With neither, the result is an error with a
// non-empty message.
TEST(LoggingTest, ApplicationLogDirectoryFollowsTheEnvironment) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    std::optional<fs::path> directory;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.kelvantor.zup/logs"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.kelvantor.zup/logs"},
      {"", "/home/u", "/home/u/.local/share/com.kelvantor.zup/logs"},
      {nullptr, "/home/u", "/home/u/.local/share/com.kelvantor.zup/logs"},
      {"/data", nullptr, "/data/com.kelvantor.zup/logs"},
      {nullptr, "relative/home", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg_data_home ? c.xdg_data_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    // The objects are destroyed in reverse order, so HOME is restored before XDG_DATA_HOME.
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    const ScopedEnv home("HOME", c.home);
    const auto directory = ApplicationLogDirectory("com.kelvantor.zup");
    if (c.directory) {
      ASSERT_TRUE(directory) << directory.error();
      EXPECT_EQ(*directory, *c.directory);
    } else {
      ASSERT_FALSE(directory);
      EXPECT_FALSE(directory.error().empty());
    }
  }
}
#endif

}  // namespace
}  // namespace kvu::log
