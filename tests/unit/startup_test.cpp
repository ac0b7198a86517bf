/*
 * Tests RunStartup with a fake shell, and the application log against a real temporary folder.
 * Parts wires one FakeShell::Record into the StartupParts callbacks, so every shell call and the
 * final end_process call append a step to a single list. The tests then compare that list with the
 * expected order. ErrorStream captures what start-up writes as errors, and NamedContext notes on
 * which thread, with what stack size and name, the context was built. The log tests create a
 * per-process folder and remove it afterwards.
 */
#include "main/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main/app_state.h"
#include "main/application_log.h"
#include "remove_tree.h"
#include "support/service_fakes.h"
#include "thread_facts.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A shell that writes down what start-up asks of it.
class FakeShell : public AppShell {
 public:
  // Shared between the test and the shell that start-up creates and destroys. Its alive flag tells
  // end_process whether a FakeShell still exists.
  struct Record {
    std::vector<std::string> steps;
    std::vector<ShellService> services;
    std::shared_ptr<LogService> log;
    std::shared_ptr<AppState> state;
    CommandHandler handler;
    std::optional<config::AppContext> context;
    // Outlive the shell, as the handler they went into does.
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    // Runtime() hands out a reference to this runtime, so it lives in the record and not in the
    // shell.
    test::ThreadRuntime runtime;
    bool alive = false;
  };
  // Sets alive on construction and clears it in the destructor, so the record shows whether
  // start-up still holds the shell.
  FakeShell(Record& record, tl::expected<void, std::string> build_result, int run_result)
      : record_(record), build_result_(std::move(build_result)), run_result_(run_result) {
    record_.alive = true;
  }
  ~FakeShell() override { record_.alive = false; }

  void RegisterService(ShellService service, std::shared_ptr<LogService> log) override {
    record_.steps.push_back("register");
    record_.services.push_back(service);
    // Only a non-null log replaces the stored one, so a registration without a log keeps the log
    // an earlier one passed.
    if (log) record_.log = std::move(log);
  }
  void Manage(std::shared_ptr<AppState> state) override {
    record_.steps.push_back("manage");
    record_.state = std::move(state);
  }
  void InstallCommandHandler(CommandHandler handler) override {
    record_.steps.push_back("handler");
    record_.handler = std::move(handler);
  }
  std::shared_ptr<EventEmitter> Emitter() override { return record_.emitter; }
  TaskRuntime& Runtime() override { return record_.runtime; }
  // Returns the preset result, so a test can make the build fail with a chosen message.
  tl::expected<void, std::string> Build(config::AppContext context,
                                        const FatalFailure& /*fatal*/) override {
    record_.steps.push_back("build");
    record_.context = std::move(context);
    return build_result_;
  }
  int Run() override {
    record_.steps.push_back("run");
    return run_result_;
  }

 private:
  Record& record_;
  tl::expected<void, std::string> build_result_;
  int run_result_;
};

// Standard error of one start-up, as text.
class ErrorStream {
 public:
  // tmpfile gives an anonymous update-mode file that is removed when closed.
  ErrorStream() : file_(std::tmpfile()) {}
  ~ErrorStream() { std::fclose(file_); }
  std::FILE* Get() { return file_; }
  // Flushes and rewinds before reading, because start-up writes through the same FILE* and its
  // output may still be buffered.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  std::FILE* file_;
};

struct ContextThreadSeen {
  std::thread::id thread;
  std::size_t stack_size = 0;
  std::string name;
};

// Records where it runs before building the context, so a test can check the context was built off
// the calling thread, with a large stack and the expected name.
config::AppContext NamedContext(ContextThreadSeen& seen) {
  seen.thread = std::this_thread::get_id();
  seen.stack_size = test::CurrentThreadStackSize();
  seen.name = test::CurrentThreadName();
  config::AppContext context;
  context.identity.product_name = "Updater Under Test";
  return context;
}

StartupParts Parts(FakeShell::Record& record, tl::expected<void, std::string> build_result,
                   int run_result, std::function<config::AppContext()> build_context) {
  StartupParts parts;
  // Captures record by reference, so the record must outlive the StartupParts returned here.
  parts.begin_application = [&record, build_result, run_result] {
    record.steps.push_back("begin");
    return std::make_unique<FakeShell>(record, build_result, run_result);
  };
  parts.build_context = std::move(build_context);
  parts.log = std::make_shared<ApplicationLog>();
  // The process would end here, with the shell still alive.
  parts.end_process = [&record](int code) {
    record.steps.push_back("end " + std::to_string(code) +
                           (record.alive ? " (shell alive)" : " (shell gone)"));
  };
  return parts;
}

TEST(StartupTest, RunsTheStepsInOrderAndBuildsTheContextOnABigThreadOfItsOwn) {
  FakeShell::Record record;
  ContextThreadSeen seen;
  ErrorStream errors;
  // An empty build_result means success, and the event loop returns 0.
  const int code =
      RunStartup(Parts(record, {}, 0, [&] { return NamedContext(seen); }), errors.Get());

  EXPECT_EQ(code, 0);
  // Five registrations come before manage, handler, build and run. The last step shows the process
  // ends with 0 while the shell is still alive.
  EXPECT_THAT(record.steps,
              ElementsAre("begin", "register", "register", "register", "register", "register",
                          "manage", "handler", "build", "run", "end 0 (shell alive)"));
  EXPECT_THAT(record.services,
              ElementsAre(ShellService::Opener, ShellService::Dialog, ShellService::FileSystem,
                          ShellService::Shell, ShellService::Log));
  EXPECT_NE(record.log, nullptr);
  ASSERT_TRUE(record.context);
  EXPECT_EQ(record.context->identity.product_name, "Updater Under Test");
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // At least 8 MiB, that is 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_GE(seen.stack_size, 8u * 1024 * 1024);
  EXPECT_EQ(seen.name, kContextThreadName);
  EXPECT_EQ(errors.Text(), "");

  // The state handed to the shell is empty and is what the installed handler works on.
  ASSERT_TRUE(record.state);
  EXPECT_TRUE(record.state->progress.Snapshot().empty());
  EXPECT_TRUE(record.state->stop_flags.Snapshot().empty());
  // Sets a value on the managed state and calls the installed handler directly with that same
  // state. A matching answer proves the handler works on the AppState that Manage received.
  record.state->progress.Set("COM7", 42);
  test::AnswerBox box;
  ASSERT_TRUE(
      record.handler(CommandCall("get_progress", Json{{"port", "COM7"}}, box.MakeResponder()),
                     record.state.get()));
  // The answer may arrive through the responder rather than at once, so it is awaited with a
  // bound.
  const auto answer = box.Wait(5s);
  ASSERT_TRUE(answer && answer->resolved);
  EXPECT_EQ(answer->value, Json(42));
}

TEST(StartupTest, TheEventLoopsExitCodeIsTheProcesssWhichEndsWithTheShellAlive) {
  FakeShell::Record record;
  ContextThreadSeen seen;
  ErrorStream errors;
  // The event loop's result 3 is both returned by RunStartup and passed to end_process.
  EXPECT_EQ(RunStartup(Parts(record, {}, 3, [&] { return NamedContext(seen); }), errors.Get()), 3);
  EXPECT_EQ(record.steps.back(), "end 3 (shell alive)");
}

TEST(StartupTest, FailuresEndWith101AndAReportOnStandardError) {
  struct Case {
    const char* what;
    bool context_fails;
    tl::expected<void, std::string> build_result;
    std::string report;
    std::vector<std::string> last_steps;
  };
  // When the context throws, handler is expected as the second-to-last step, so build and run
  // never happen. When Build fails, its message is reported with a prefix and run is skipped. Both
  // end with 101 while the shell is alive.
  const Case cases[] = {
      {"context",
       true,
       {},
       "The application context failed during its creation.\n",
       {"handler", "end 101 (shell alive)"}},
      {"build",
       false,
       tl::make_unexpected(std::string("the logging service failed to start: no")),
       "error while running the application: the logging service failed to start: no\n",
       {"build", "end 101 (shell alive)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeShell::Record record;
    ContextThreadSeen seen;
    ErrorStream errors;
    const int code = RunStartup(Parts(record, c.build_result, 0,
                                      [&]() -> config::AppContext {
                                        // Throwing makes the context step fail; the expected
                                        // report does not contain the exception's text.
                                        if (c.context_fails) throw std::bad_alloc();
                                        return NamedContext(seen);
                                      }),
                                errors.Get());
    EXPECT_EQ(code, 101);
    EXPECT_EQ(errors.Text(), c.report);
    // Ensures the slice of the last two steps below stays within the vector.
    ASSERT_GE(record.steps.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(record.steps.end() - 2, record.steps.end()),
                ::testing::ElementsAreArray(c.last_steps));
  }
}

class ApplicationLogTest : public ::testing::Test {
 protected:
  ApplicationLogTest() {
    // The process id keeps concurrent runs of this binary apart, and any leftover folder from an
    // earlier run with the same id is removed first.
    root_ = std::filesystem::temp_directory_path() /
            ("kvu_application_log_" + std::to_string(::getpid()));
    test::RemoveTree(root_);
    std::filesystem::create_directories(root_);
  }
  ~ApplicationLogTest() override {
    // Installs no log before the folder is removed, so nothing left installed keeps writing into
    // it.
    log::Install(nullptr);
    test::RemoveTree(root_);
  }
  std::filesystem::path root_;
};

TEST_F(ApplicationLogTest, NamesTheProductFileAfterTheProductAndWritesPageRecords) {
  ApplicationLog application_log(root_ / "logs");
  config::Identity identity{"Some Product", "some-product", "1.0.0", "com.example.some"};
  ASSERT_TRUE(application_log.Start(identity));
  // Level 5 is expected to appear as ERROR, tagged with webview and the given source. Level 2 is
  // expected to be filtered out, and 9, an unknown level, dropped.
  application_log.Forward(5, "page said no", "f@kelvantor://app/assets/x.js:1:2", std::nullopt,
                          std::nullopt);
  application_log.Forward(2, "dropped", std::nullopt, std::nullopt, std::nullopt);
  application_log.Forward(9, "no such level", std::nullopt, std::nullopt, std::nullopt);
  // Both files must receive the same records: the one named after the product and the fixed
  // application file.
  for (const char* name : {"Some Product.log", "Kelvantor-Firmware-Updater.log"}) {
    SCOPED_TRACE(name);
    std::ifstream in(root_ / "logs" / name);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(content,
                HasSubstr("][ERROR][webview:f@kelvantor://app/assets/x.js:1:2] page said no\n"));
    EXPECT_THAT(content, ::testing::Not(HasSubstr("dropped")));
    EXPECT_THAT(content, ::testing::Not(HasSubstr("no such level")));
  }
}

TEST(ApplicationLogSettingsTest, TheProductsFileThenTheApplicationsFile) {
  // The product's file comes first, then the application's file, whose name has hyphens in place
  // of spaces.
  EXPECT_EQ(ApplicationLogSettings("Kelvantor Firmware Updater").log_files,
            (std::vector<std::string>{"Kelvantor Firmware Updater.log",
                                      "Kelvantor-Firmware-Updater.log"}));
}

TEST_F(ApplicationLogTest, ALogFolderThatCannotBeMadeFailsTheStart) {
  // A regular file sits where a folder is needed, so creating the logs folder below it fails.
  std::ofstream(root_ / "file") << "x";
  ApplicationLog application_log(root_ / "file" / "logs");
  const auto started = application_log.Start(config::Identity{"P", "p", "1", "com.example.p"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

#ifndef _WIN32
// On Windows the folder is the user's local application data, which no variable moves.
TEST_F(ApplicationLogTest, TheLogFolderFollowsTheIdentifier) {
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  // Without a folder argument, the log is expected in XDG_DATA_HOME, then the identifier, then
  // logs.
  ApplicationLog application_log;
  ASSERT_TRUE(application_log.Start(config::Identity{"P", "p", "1", "com.example.p"}));
  EXPECT_TRUE(std::filesystem::exists(root_ / "com.example.p" / "logs" / "P.log"));
  EXPECT_TRUE(
      std::filesystem::exists(root_ / "com.example.p" / "logs" / "Kelvantor-Firmware-Updater.log"));
  ::unsetenv("XDG_DATA_HOME");
}
#endif

}  // namespace
}  // namespace kvu
