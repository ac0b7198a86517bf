/*
 * Drives BridgeRouter with JSON messages as a page would send them and checks every answer and
 * event it sends back. The fixture connects the router to fakes: a desktop that records dialogs
 * and opened addresses, a log service that keeps forwarded records, a temporary resource folder
 * used as the file-system scope, a handler for commands the router does not serve itself, and a
 * PageRecorder that parses every text sent to the page. Send gives each call a fresh id, passes it
 * to HandleMessage and waits for the single answer with that id. It waits because answers may come
 * from other threads. The tests cover grants and scopes, malformed input, exactly-once answers,
 * dialogs, logging, events, page resets, read limits, a link-swap race and the bound on calls in
 * flight.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "config/app_context.h"
#include "main/app_state.h"
#include "platform/shell/core/bridge_router.h"
#include "platform/shell/core/fs_service.h"
#include "platform/shell/core/page_link.h"

namespace kvu::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Given to the router as the application's origin, and the default origin of every Send; any other
// origin is refused.
constexpr std::string_view kOrigin = "kelvantor://app";

// What the router sent to the page, parsed.
class PageRecorder {
 public:
  // Runs from the router's send callback on whatever thread answers. Json::parse throws on text
  // that is not JSON, so a malformed send would surface here.
  void Take(std::string text) {
    std::lock_guard lock(mutex_);
    messages_.push_back(Json::parse(text));
    changed_.notify_all();
  }
  // Returns a copy, so callers can inspect the messages without holding the lock.
  std::vector<Json> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Returns false on timeout instead of failing, so callers decide how to report it.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  // The one answer to `id`; fails the test when there is none or more than one.
  Json AnswerTo(const Json& id, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    // Waits only for the first answer and then counts under the same lock. A duplicate that
    // arrives later escapes this count, which is why some tests sleep and then count all messages.
    changed_.wait_for(lock, timeout, [&] { return CountLocked(id) > 0; });
    EXPECT_EQ(CountLocked(id), 1u) << "answers to id " << id.dump();
    for (const Json& message : messages_) {
      if (message.contains("id") && message["id"] == id) return message;
    }
    // Null when nothing with this id arrived in time. Callers then fail on is_object or on field
    // checks.
    return nullptr;
  }

 private:
  // Callers must hold mutex_.
  std::size_t CountLocked(const Json& id) const {
    std::size_t count = 0;
    for (const Json& message : messages_) count += message.contains("id") && message["id"] == id;
    return count;
  }
  // Mutable so that the const query methods can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> messages_;
};

class FakeDesktop : public Desktop {
 public:
  // Dialogs answer at once with `chosen` unless `hold_dialogs` keeps their callbacks.
  std::vector<std::string> chosen;
  // held keeps each callback in the order its dialog opened. Tests call these later, from any
  // thread, or destroy them uncalled.
  bool hold_dialogs = false;
  std::vector<OpenDialogRequest> dialogs;
  std::vector<std::function<void(std::vector<std::string>)>> held;
  std::vector<std::string> urls;
  std::vector<std::string> system_opens;

  void OpenFileDialog(OpenDialogRequest request,
                      std::function<void(std::vector<std::string>)> done) override {
    dialogs.push_back(std::move(request));
    if (hold_dialogs) {
      held.push_back(std::move(done));
    } else {
      // Calls `done` inside OpenFileDialog itself, before it returns.
      done(chosen);
    }
  }
  tl::expected<void, std::string> OpenUrl(const std::string& url) override {
    urls.push_back(url);
    return {};
  }
  // Records the request and then always fails, so that shell:open's "failed: no program" path can
  // be checked.
  tl::expected<void, std::string> OpenWithSystem(const std::string& path_or_url) override {
    system_opens.push_back(path_or_url);
    return tl::make_unexpected(std::string("no program for it"));
  }
};

// Owned copies of Forward's arguments, with defaulted equality so that expected records compare
// field by field.
struct ForwardedRecord {
  int level;
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  friend bool operator==(const ForwardedRecord&, const ForwardedRecord&) = default;
};

class FakeLog : public LogService {
 public:
  std::vector<ForwardedRecord> records;
  tl::expected<void, std::string> Start(const config::Identity&) override { return {}; }
  void Forward(int level, std::string_view message, std::optional<std::string_view> location,
               std::optional<std::string_view> file, std::optional<std::uint32_t> line) override {
    // Copies each optional view into a string, so the kept record does not depend on the caller's
    // buffers after Forward returns.
    auto text = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    records.push_back({level, std::string(message), text(location), text(file), line});
  }
};

// A resource folder with a file, a sub-folder and a link that leads out of it, beside a
// folder outside the scope with a link that leads into it.
class TempTree {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the pattern must be a
  // writable buffer.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "kvu-shell-XXXXXX").string();
    base_ = fs::path(::mkdtemp(pattern.data()));
    fs::create_directories(base_ / "resources" / "sub");
    fs::create_directories(base_ / "outside");
    Write(base_ / "resources" / "inside.txt", "hello");
    Write(base_ / "resources" / "sub" / "deep.bin", std::string("\x00\x01\xff", 3));
    // This file holds a byte that is not valid UTF-8 on its own; fs:read_text_file must refuse it.
    Write(base_ / "resources" / "latin1.txt", "caf\xe9");
    Write(base_ / "resources" / "empty.bin", "");
    Write(base_ / "outside" / "secret.txt", "secret");
    // resources/out leads out of the scope and outside/into leads back in. Both give paths whose
    // text and resolved location disagree about being inside.
    fs::create_directory_symlink(base_ / "outside", base_ / "resources" / "out");
    fs::create_directory_symlink(base_ / "resources", base_ / "outside" / "into");
  }
  ~TempTree() { fs::remove_all(base_); }

  fs::path Resources() const { return base_ / "resources"; }
  std::string In(std::string_view relative) const { return (Resources() / relative).string(); }
  std::string Outside(std::string_view relative) const {
    return (base_ / "outside" / relative).string();
  }

 private:
  static void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::path base_;
};

// The default for Start, so that the fixture's router offers every service.
const std::vector<ShellService> kAllServices = {ShellService::Opener, ShellService::Dialog,
                                                ShellService::FileSystem, ShellService::Shell,
                                                ShellService::Log};

class BridgeRouterTest : public ::testing::Test {
 protected:
  // Commands by name: "echo" resolves with its arguments, "unknown" is left to the shell.
  BridgeRouterTest() { Start(); }

  // Destroys any earlier router before building the next one. The handler lambda reads handler_ at
  // each call, so the handler currently stored is the one that runs. The send callback holds its
  // own copy of the page_ pointer, so the recorder stays alive as long as the router can send.
  void Start(std::vector<ShellService> registered = kAllServices) {
    router_.reset();
    router_ = std::make_unique<BridgeRouter>(
        context_, BridgeOptions{std::string(kOrigin), "main", tree_.Resources(), "2.0.4"}, desktop_,
        std::move(registered), log_,
        [this](CommandCall&& call, const AppState* managed) {
          return handler_(std::move(call), managed);
        },
        state_, [page = page_](std::string text) { page->Take(std::move(text)); });
  }

  // Takes each id from next_id_, sends the message through HandleMessage, then blocks in AnswerTo
  // for up to 5 s. It returns null when no answer came.
  Json Send(std::string_view command, Json args, std::string_view origin = kOrigin) {
    const Json id = next_id_++;
    Json message = Json::object({{"id", id}, {"command", command}, {"args", std::move(args)}});
    router_->HandleMessage(origin, JsonText(message));
    return page_->AnswerTo(id);
  }

  config::AppContext context_ = config::build_app_context();
  TempTree tree_;
  FakeDesktop desktop_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<PageRecorder> page_ = std::make_shared<PageRecorder>();
  // Serves only "echo", resolving with the arguments it received. Returning false for other names
  // leaves them to the router, which answers "command ... not found".
  std::function<bool(CommandCall&&, const AppState*)> handler_ = [](CommandCall&& call,
                                                                    const AppState*) {
    if (call.Name() != "echo") return false;
    Json args = call.Args();
    std::move(call).Resolve(args);
    return true;
  };
  // Tests that build messages by hand also draw ids from here, so they never clash with Send's.
  std::int64_t next_id_ = 1;
  std::unique_ptr<BridgeRouter> router_;
};

// All cases run in order against one router. The first event:listen therefore returns listener id
// 1, which the following unlisten removes, and the dialog case answers with the single path in
// desktop_.chosen as a string.
TEST_F(BridgeRouterTest, GrantAndScopeDecisions) {
  desktop_.chosen = {"/home/tech/fw.bxf"};
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string expected;  // the value as JSON text, or a part of the error
    std::string origin = std::string(kOrigin);
  };
  const std::vector<Case> cases = {
      // The page's own five operations.
      {"dialog:open",
       {{"filters", Json::array({{{"name", "Firmware"}, {"extensions", {"bxf"}}}})}},
       true,
       R"("/home/tech/fw.bxf")"},
      {"opener:open_url", {{"url", "https://kelvantor.com/support"}}, true, "null"},
      {"event:listen", {{"event", "upgrade-fail"}}, true, "1"},
      {"event:unlisten", {{"event", "upgrade-fail"}, {"eventId", 1}}, true, "null"},
      {"log:log", {{"level", 3}, {"message", "page ready"}}, true, "null"},
      {"app:version", Json::object(), true, R"("1.1.6")"},
      {"app:shell_version", Json::object(), true, R"("2.0.4")"},
      // The opener's scope: four schemes, whatever their case, and nothing else.
      {"opener:open_url", {{"url", "HTTPS://kelvantor.com"}}, true, "null"},
      {"opener:open_url", {{"url", "mailto:support@kelvantor.com"}}, true, "null"},
      {"opener:open_url", {{"url", "file:///etc/passwd"}}, false, "outside the opener scope"},
      {"opener:open_url", {{"url", "javascript:alert(1)"}}, false, "outside the opener scope"},
      {"opener:open_url", {{"url", "https:kelvantor.com"}}, false, "outside the opener scope"},
      {"opener:open_url", {{"url", "/etc/passwd"}}, false, "has no scheme"},
      {"opener:open_url", {{"url", " https://kelvantor.com"}}, false, "white space"},
      {"opener:open_url", {{"url", "java\tscript:alert(1)"}}, false, "control character"},
      {"opener:open_url", {{"url", "https://kelvantor.com\n"}}, false, "control character"},
      {"opener:open_url",
       {{"url", 7}},
       false,
       "invalid argument `url` of `opener:open_url`: expected a string, found number"},
      {"shell:open", {{"path", "/usr/bin/xterm"}}, false, "shell:open refused"},
      {"shell:open", {{"path", "https://kelvantor.com"}}, false, "shell:open failed: no program"},
      // The file-system scope: the resource folder and what is inside it, read only.
      {"fs:exists", {{"path", tree_.Resources().string()}}, true, "true"},
      {"fs:exists", {{"path", tree_.In("missing.txt")}}, true, "false"},
      {"fs:read_text_file", {{"path", tree_.In("inside.txt")}}, true, R"("hello")"},
      {"fs:read_text_file", {{"path", tree_.In("sub/../inside.txt")}}, true, R"("hello")"},
      {"fs:read_file", {{"path", tree_.In("sub/deep.bin")}}, true, "[0,1,255]"},
      {"fs:read_file", {{"path", tree_.In("empty.bin")}}, true, "[]"},
      {"fs:read_text_file", {{"path", tree_.In("latin1.txt")}}, false, "valid UTF-8"},
      {"fs:read_text_file",
       {{"path", tree_.In("missing.txt")}},
       false,
       "No such file or directory (os error 2)"},
      {"fs:read_dir",
       {{"path", tree_.In("sub")}},
       true,
       R"([{"name":"deep.bin","isFile":true,"isDirectory":false,"isSymlink":false}])"},
      {"fs:read_text_file",
       {{"path", tree_.In("../outside/secret.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:read_text_file",
       {{"path", tree_.In("sub/../../outside/secret.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:read_text_file",
       {{"path", tree_.In("out/secret.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:read_text_file",
       {{"path", tree_.In("out/../outside/secret.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:stat", {{"path", tree_.In("out")}}, false, "outside the file-system scope"},
      {"fs:read_text_file",
       {{"path", tree_.Outside("secret.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:read_text_file",
       {{"path", tree_.Outside("into/inside.txt")}},
       false,
       "outside the file-system scope"},
      {"fs:exists", {{"path", "resources/inside.txt"}}, false, "is not absolute"},
      {"fs:exists", {{"path", "/etc/passwd"}}, false, "outside the file-system scope"},
      // Refused before anything runs.
      {"window:set_title",
       {{"title", "x"}},
       false,
       "window:set_title not allowed on window main: no grant for it"},
      {"fs:write_file",
       {{"path", tree_.In("inside.txt")}},
       false,
       "fs:write_file not allowed on window main: no grant for it"},
      {"fs:watch",
       {{"path", tree_.In("inside.txt")}},
       false,
       "fs:watch is granted but not offered by this shell"},
      {"window:title", Json::object(), false,
       "window:title is granted but not offered by this shell"},
      {"updater:open", Json::object(), false, "the service updater is not registered"},
      {"get_nothing", Json::object(), false, "command get_nothing not found"},
      {"opener:open_url",
       {{"url", "https://kelvantor.com/other"}},
       false,
       R"(the origin "https://evil.example" is not the application's)",
       "https://evil.example"},
      {"echo", Json::object(), false, "is not the application's", "kelvantor://app.evil"},
  };
  // A null answer from Send fails is_object and stops the loop, naming the command.
  for (const Case& c : cases) {
    const Json answer = Send(c.command, c.args, c.origin);
    ASSERT_TRUE(answer.is_object()) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer["ok"], c.ok) << c.command << " " << c.args.dump() << ": " << answer.dump();
    if (c.ok) {
      EXPECT_EQ(JsonText(answer["value"]), c.expected) << c.command << " " << c.args.dump();
    } else {
      EXPECT_THAT(answer.value("error", ""), HasSubstr(c.expected))
          << c.command << " " << c.args.dump();
    }
  }
  // Only the allowed addresses reached the desktop.
  EXPECT_THAT(desktop_.urls, ElementsAre("https://kelvantor.com/support", "HTTPS://kelvantor.com",
                                         "mailto:support@kelvantor.com"));
  // shell:open reached the desktop only for the URL, because the program path was refused first.
  // The one log record comes from the single accepted log:log case, and the one dialog from the
  // dialog:open case.
  EXPECT_THAT(desktop_.system_opens, ElementsAre("https://kelvantor.com"));
  EXPECT_EQ(desktop_.dialogs.size(), 1u);
  EXPECT_EQ(log_->records.size(), 1u);
}

// lstat on resources/out describes the link itself: not a directory, a null mtime, and a size
// equal to the target path's length. That length is tree_.Outside("") minus its trailing
// separator.
TEST_F(BridgeRouterTest, LstatDescribesALinkInsideWithoutFollowingIt) {
  const Json link = Send("fs:lstat", {{"path", tree_.In("out")}});
  ASSERT_EQ(link["ok"], true) << link.dump();
  EXPECT_EQ(link["value"]["isSymlink"], true);
  EXPECT_EQ(link["value"]["isDirectory"], false);
  EXPECT_EQ(link["value"]["size"], tree_.Outside("").size() - 1);  // the target's length
  EXPECT_TRUE(link["value"]["mtime"].is_null());

  const Json file = Send("fs:stat", {{"path", tree_.In("inside.txt")}});
  ASSERT_EQ(file["ok"], true) << file.dump();
  EXPECT_EQ(file["value"]["isFile"], true);
  EXPECT_EQ(file["value"]["size"], 5);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // inside.txt was written when the fixture was built, so its mtime in milliseconds since the
  // epoch must be within a minute of now.
  EXPECT_NEAR(file["value"]["mtime"].get<double>(), static_cast<double>(now_ms), 60'000.0);
}

TEST_F(BridgeRouterTest, UnregisteredServicesAreRefusedAndCoreAreasRemain) {
  // Rebuilds the router with only the opener and dialog services. fs and log calls are then
  // refused by service name, while event:listen still works because events are not among the
  // registered services.
  Start({ShellService::Opener, ShellService::Dialog});
  EXPECT_THAT(Send("fs:exists", {{"path", tree_.In("inside.txt")}}).value("error", ""),
              HasSubstr("fs:exists refused: the service fs is not registered"));
  EXPECT_THAT(Send("log:log", {{"level", 3}, {"message", "x"}}).value("error", ""),
              HasSubstr("the service log is not registered"));
  EXPECT_EQ(Send("event:listen", {{"event", "upgrade-fail"}})["ok"], true);
  EXPECT_TRUE(log_->records.empty());
}

// Each case must get exactly one answer with ok false and a non-empty error. The answer carries an
// id only when a top-level integer id was read before the fault. The counting handler, the log and
// the desktop show that nothing ran.
TEST_F(BridgeRouterTest, MalformedMessagesAreAnsweredWithAnErrorAndRunNothing) {
  std::atomic<int> handled = 0;
  handler_ = [&](CommandCall&&, const AppState*) {
    ++handled;
    return false;
  };
  Start();
  struct Case {
    std::string text;
    Json id;  // what the answer carries
  };
  const std::vector<Case> cases = {
      {"", nullptr},
      {"not json", nullptr},
      {R"({"id":1,"command":"echo")", 1},
      {"[1,2]", nullptr},
      {"42", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {R"({"id":"7","command":"echo"})", nullptr},
      {R"({"id":7.5,"command":"echo"})", nullptr},
      {R"({"id":null,"command":"echo"})", nullptr},
      {R"({"command":"echo","args":{}})", nullptr},
      {R"({"id":8})", 8},
      {R"({"id":9,"command":7})", 9},
      {R"({"id":10,"command":"echo","args":[]})", 10},
      {R"({"id":11,"command":"echo","args":null})", 11},
      {R"({"id":12,"command":"log:log","args":"level=3"})", 12},
      {R"({"id":-13,"command":"fs:exists","args":{"path":{}}})", -13},
      {R"({"id":14,"command":"event:unlisten","args":{"event":"x","eventId":"1"}})", 14},
      {R"({"id":15,"command":"dialog:open","args":{"filters":[{"name":"x"}]}})", 15},
      {R"({"id":16,"command":"dialog:open","args":{"multiple":"yes"}})", 16},
      {R"({"id":17,"command":"log:log","args":{"level":6,"message":"x"}})", 17},
      {R"({"id":18,"command":"log:log","args":{"level":3,"message":"x","line":-1}})", 18},
      {R"({"id":18446744073709551615,"command":"log:log","args":{"level":"3"}})",
       18446744073709551615ull},
      {"{\"id\":19,\"command\":\"ec\xffho\"}", 19},
      {std::string(100000, '[') + std::string(100000, ']'), nullptr},
      {R"({"id":20,"command":"echo","args":)" + std::string(5000, '[') + std::string(5000, ']') +
           "}",
       20},
  };
  for (const Case& c : cases) {
    // Waits on the message count instead of AnswerTo, because many of these answers carry a null
    // id.
    const std::size_t before = page_->Messages().size();
    router_->HandleMessage(kOrigin, c.text);
    ASSERT_TRUE(page_->WaitFor(before + 1)) << c.text.substr(0, 80);
    const Json answer = page_->Messages().at(before);
    EXPECT_EQ(answer["id"], c.id) << c.text.substr(0, 80);
    EXPECT_EQ(answer["ok"], false) << c.text.substr(0, 80);
    EXPECT_FALSE(answer.value("error", "").empty()) << c.text.substr(0, 80);
  }
  std::this_thread::sleep_for(50ms);  // nothing late either
  EXPECT_EQ(page_->Messages().size(), cases.size());
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(log_->records.empty());
  EXPECT_TRUE(desktop_.dialogs.empty());
}

TEST_F(BridgeRouterTest, CommandsGoToTheHandlerAtOnceOnTheCallingThreadInArrivalOrder) {
  // The handler keeps every call and answers none: the router waits for no command.
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::vector<const AppState*> states;
  std::vector<std::shared_ptr<CommandCall>> kept;
  // Moves each call into a shared_ptr, so it outlives the handler call and can be answered after
  // HandleMessage returns.
  handler_ = [&](CommandCall&& call, const AppState* managed) {
    order.push_back(call.Name());
    threads.push_back(std::this_thread::get_id());
    states.push_back(managed);
    kept.push_back(std::make_shared<CommandCall>(std::move(call)));
    return true;
  };
  Start();

  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("c" + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    router_->HandleMessage(kOrigin, JsonText(Json::object({{"id", i}, {"command", names[i]}})));
    // Checked after every message: the handler has already run, so dispatch happens inside
    // HandleMessage.
    ASSERT_EQ(order.size(), i + 1) << "handed over before HandleMessage returned";
  }
  EXPECT_EQ(order, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(threads[i], std::this_thread::get_id());
    EXPECT_EQ(states[i], state_.get());
  }
  // No call was answered, so nothing was sent to the page.
  EXPECT_TRUE(page_->Messages().empty());

  // Answered later, from another thread and in another order, each reaches its own call.
  std::thread([&] {
    // Answers in reverse from another thread. `i-- > 0` walks the indices 19 down to 0 without an
    // unsigned wrap.
    for (std::size_t i = names.size(); i-- > 0;) std::move(*kept[i]).Resolve(Json(names[i]));
  }).join();
  ASSERT_TRUE(page_->WaitFor(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each answer keeps the numeric id it was sent with, paired with the value given to its own
    // call.
    EXPECT_EQ(page_->AnswerTo(Json(i)), Json::parse(R"({"id":)" + std::to_string(i) +
                                                    R"(,"ok":true,"value":")" + names[i] + "\"}"));
  }
}

TEST_F(BridgeRouterTest, EveryTakenCommandIsAnsweredOnceWhateverTheHandlerDoes) {
  // Each name misuses a call differently. A second answer is ignored and the first kept, and a
  // call destroyed or never taken is answered "ended without an answer". A throw becomes "failed"
  // with its message, a call moved away before returning false still gets ok false, and an untaken
  // false means not found.
  handler_ = [&](CommandCall&& call, const AppState*) {
    const std::string name = call.Name();
    if (name == "twice") {
      CommandCall taken = std::move(call);
      std::move(taken).Resolve(1);
      std::move(taken).Reject("again");
      return true;
    }
    if (name == "dropped") {
      CommandCall taken = std::move(call);
      return true;
    }
    if (name == "untouched") return true;
    if (name == "throws") throw std::runtime_error("disk on fire");
    if (name == "taken_then_refused") {
      CommandCall taken = std::move(call);
      return false;
    }
    return false;
  };
  Start();
  struct Case {
    std::string command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"twice", R"("ok":true,"value":1)"},
      {"dropped", R"("error":"command dropped ended without an answer")"},
      {"untouched", R"("error":"command untouched ended without an answer")"},
      {"throws", R"("error":"command throws failed: disk on fire")"},
      {"taken_then_refused", R"("ok":false)"},
      {"refused", R"("error":"command refused not found")"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(JsonText(Send(c.command, Json::object())), HasSubstr(c.answer)) << c.command;
  }
  // The pause lets any late duplicate arrive. One message per case then shows that no call was
  // answered twice.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(page_->Messages().size(), cases.size());
}

// Four dialogs are opened and held, and no answer is sent until a callback runs, so HandleMessage
// did not wait for any of them.
TEST_F(BridgeRouterTest, DialogsAnswerWhenTheyCloseWithoutBlocking) {
  desktop_.hold_dialogs = true;
  const Json request = {{"title", "Select a file"},
                        {"filters", Json::array({{{"name", "Firmware"}, {"extensions", {"bxf"}}}})},
                        {"multiple", false},
                        {"directory", nullptr},
                        {"defaultPath", "/home/tech"}};
  router_->HandleMessage(kOrigin,
                         JsonText({{"id", 1}, {"command", "dialog:open"}, {"args", request}}));
  router_->HandleMessage(
      kOrigin, JsonText({{"id", 2}, {"command", "dialog:open"}, {"args", {{"multiple", true}}}}));
  router_->HandleMessage(kOrigin, JsonText({{"id", 3}, {"command", "dialog:open"}}));
  router_->HandleMessage(kOrigin, JsonText({{"id", 4}, {"command", "dialog:open"}}));
  ASSERT_EQ(desktop_.held.size(), 4u);
  EXPECT_TRUE(page_->Messages().empty());

  const OpenDialogRequest& first = desktop_.dialogs[0];
  EXPECT_EQ(first.title, "Select a file");
  ASSERT_EQ(first.filters.size(), 1u);
  EXPECT_EQ(first.filters[0].name, "Firmware");
  EXPECT_THAT(first.filters[0].extensions, ElementsAre("bxf"));
  EXPECT_FALSE(first.multiple);
  EXPECT_FALSE(first.directory);
  EXPECT_EQ(first.default_path, "/home/tech");
  EXPECT_TRUE(desktop_.dialogs[1].multiple);

  // Answered from another thread with two paths although `multiple` was false; the answer keeps
  // only the first.
  std::thread([done = desktop_.held[0]] { done({"/home/tech/fw.bxf", "/ignored"}); }).join();
  desktop_.held[1]({"/a.bxf", "/b.bxf"});
  desktop_.held[2]({});
  desktop_.held[2]({"/late.bxf"});                 // a second call of `done` changes nothing
  desktop_.held.erase(desktop_.held.begin() + 3);  // dropped unanswered by the desktop

  // With multiple false the value is one string, with multiple true an array, and an empty choice
  // gives null. A callback destroyed uncalled gives an error.
  EXPECT_EQ(page_->AnswerTo(1)["value"], "/home/tech/fw.bxf");
  EXPECT_EQ(page_->AnswerTo(2)["value"], Json::array({"/a.bxf", "/b.bxf"}));
  EXPECT_TRUE(page_->AnswerTo(3)["value"].is_null());
  EXPECT_EQ(page_->AnswerTo(4)["error"], "dialog:open ended without an answer");
}

TEST_F(BridgeRouterTest, PageLogRecordsAreForwarded) {
  // keyValues is accepted but not forwarded. A null location below counts as absent. Level 0 and a
  // missing message are refused before the log, so only two records arrive.
  EXPECT_EQ(Send("log:log", {{"level", 5},
                             {"message", "Failed upgrade, bp port: COM7"},
                             {"location", "onFail@kelvantor://app/assets/index.js:1:200"},
                             {"file", "index.js"},
                             {"line", 12},
                             {"keyValues", {{"k", "v"}}}})["ok"],
            true);
  EXPECT_EQ(Send("log:log", {{"level", 1}, {"message", "trace"}, {"location", nullptr}})["ok"],
            true);
  EXPECT_THAT(Send("log:log", {{"level", 0}, {"message", "x"}}).value("error", ""),
              HasSubstr("invalid argument `level` of `log:log`"));
  EXPECT_THAT(Send("log:log", {{"level", 3}}).value("error", ""),
              HasSubstr("invalid argument `message` of `log:log`: missing"));
  EXPECT_THAT(
      log_->records,
      ElementsAre(ForwardedRecord{5, "Failed upgrade, bp port: COM7",
                                  "onFail@kelvantor://app/assets/index.js:1:200", "index.js", 12},
                  ForwardedRecord{1, "trace", std::nullopt, std::nullopt, std::nullopt}));
}

// Listener ids differ across event names. An emitted event goes once to each listener of its name,
// here in registration order, wrapped with the event name and the listener id.
TEST_F(BridgeRouterTest, EventsGoToEachListenerOfTheirNameUntilThePageGoes) {
  const Json first = Send("event:listen", {{"event", "upgrade-fail"}})["value"];
  const Json second = Send("event:listen", {{"event", "upgrade-fail"}})["value"];
  const Json other = Send("event:listen", {{"event", "other"}})["value"];
  EXPECT_NE(first, second);
  EXPECT_NE(second, other);
  const std::size_t answers = page_->Messages().size();

  ASSERT_TRUE(router_->Emit("upgrade-fail", R"({"port":"COM7"})"));
  ASSERT_TRUE(page_->WaitFor(answers + 2));
  auto events = page_->Messages();
  EXPECT_EQ(events[answers], Json::parse(R"({"event":"upgrade-fail","listener":)" + first.dump() +
                                         R"(,"payload":{"port":"COM7"}})"));
  EXPECT_EQ(events[answers + 1]["listener"], second);

  EXPECT_EQ(Send("event:unlisten", {{"event", "upgrade-fail"}, {"eventId", first}})["ok"], true);
  // Naming another event's listener still answers ok but removes nothing: second keeps receiving
  // upgrade-fail below.
  EXPECT_EQ(Send("event:unlisten", {{"event", "other"}, {"eventId", second}})["ok"], true);
  const std::size_t before = page_->Messages().size();
  // Only second remains for upgrade-fail, so one message arrives. An event with no listener still
  // succeeds and sends nothing, while a payload that is not JSON is refused without sending.
  ASSERT_TRUE(router_->Emit("upgrade-fail", "null"));
  ASSERT_TRUE(router_->Emit("nobody-listens", "{}"));
  auto refused = router_->Emit("upgrade-fail", "{port");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("event payload is not JSON"));
  ASSERT_TRUE(page_->WaitFor(before + 1));
  EXPECT_EQ(page_->Messages().size(), before + 1);
  EXPECT_EQ(page_->Messages().back()["listener"], second);

  // From several threads at once, each event reaches its listener once.
  std::vector<std::thread> emitters;
  // Four threads times 50 emits gives 200 events, each to the one remaining listener.
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(router_->Emit("upgrade-fail", JsonText({{"t", t}, {"i", i}})));
      }
    });
  }
  for (auto& emitter : emitters) emitter.join();
  ASSERT_TRUE(page_->WaitFor(before + 1 + 200));

  // ResetPage drops every listener, so both emits send nothing. Listener ids keep counting up
  // afterwards instead of restarting.
  router_->ResetPage();
  ASSERT_TRUE(router_->Emit("upgrade-fail", "{}"));
  ASSERT_TRUE(router_->Emit("other", "{}"));
  EXPECT_EQ(page_->Messages().size(), before + 1 + 200);
  const Json renewed = Send("event:listen", {{"event", "upgrade-fail"}})["value"];
  EXPECT_GT(renewed.get<std::uint64_t>(), other.get<std::uint64_t>());
}

// Both calls use id 1. ResetPage ties the first call to the old page, so only the answer to the
// call taken after the reset is delivered, even though both are resolved.
TEST_F(BridgeRouterTest, AnswersMeantForAPageThatWentAwayAreDropped) {
  std::vector<std::shared_ptr<CommandCall>> kept;
  handler_ = [&](CommandCall&& call, const AppState*) {
    kept.push_back(std::make_shared<CommandCall>(std::move(call)));
    return true;
  };
  Start();
  router_->HandleMessage(kOrigin, R"({"id":1,"command":"slow"})");
  router_->ResetPage();
  router_->HandleMessage(kOrigin, R"({"id":1,"command":"slow"})");
  ASSERT_EQ(kept.size(), 2u);
  std::move(*kept[0]).Resolve("old");
  std::move(*kept[1]).Resolve("new");
  ASSERT_TRUE(page_->WaitFor(1));
  // Gives a late answer from the old page time to appear before the count is checked.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(page_->Messages().size(), 1u);
  EXPECT_EQ(page_->Messages()[0]["value"], "new");
}

// The router is destroyed while a handler call and a dialog are still waiting. Answering either
// afterwards sends nothing to the page.
TEST_F(BridgeRouterTest, AnswersAfterTheRouterIsGoneAreDropped) {
  std::shared_ptr<CommandCall> kept;
  std::promise<void> taken;
  handler_ = [&](CommandCall&& call, const AppState*) {
    kept = std::make_shared<CommandCall>(std::move(call));
    taken.set_value();
    return true;
  };
  desktop_.hold_dialogs = true;
  Start();
  router_->HandleMessage(kOrigin, R"({"id":1,"command":"later"})");
  router_->HandleMessage(kOrigin, R"({"id":2,"command":"dialog:open"})");
  taken.get_future().wait();
  router_.reset();  // waits for nothing: no command of the router's own is running
  std::move(*kept).Resolve(1);
  // The held dialog callback can still be called after its router is gone.
  desktop_.held.at(0)({"/x.bxf"});
  desktop_.held.clear();
  EXPECT_TRUE(page_->Messages().empty());
}

// Reads must refuse FIFOs, sockets, folders and files longer than kMaxReadFileBytes, and must do
// so without blocking the caller on a FIFO that has no writer.
TEST_F(BridgeRouterTest, ReadsTakeRegularFilesOfTheLimitedLengthOnly) {
  const std::string fifo = tree_.In("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = tree_.In("sock");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must fit the path and its terminating zero. address was zero-initialized, so copy
  // leaves the path terminated.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // kMaxReadFileBytes + 1 is the 16777217 in the expected error below.
  fs::resize_file(tree_.In("inside.txt"), kMaxReadFileBytes + 1);  // sparse, quick to make
  // A link inside the scope that leads to the FIFO shows that the type check applies to the link's
  // target.
  fs::create_symlink(fifo, tree_.In("to-pipe"));

  struct Case {
    std::string command;
    std::string path;
    bool ok;
    std::string expected;  // the value as JSON text, or a part of the error
  };
  const std::vector<Case> cases = {
      {"fs:read_file", fifo, false, "the path is a FIFO, not a regular file"},
      {"fs:read_text_file", tree_.In("to-pipe"), false, "a FIFO, not a regular file"},
      {"fs:read_file", socket_path, false, "the path is a socket, not a regular file"},
      {"fs:read_text_file", tree_.In("sub"), false, "the path is a folder, not a regular file"},
      {"fs:read_file", tree_.In("inside.txt"), false,
       "the file is 16777217 bytes long, more than the 16777216 bytes a read takes"},
      {"fs:read_text_file", tree_.In("inside.txt"), false, "more than the 16777216 bytes"},
      // Looking at them opens nothing for reading either.
      {"fs:exists", fifo, true, "true"},
      {"fs:read_dir", fifo, false, "Not a directory"},
  };
  for (const Case& c : cases) {
    const Json id = next_id_++;
    const std::string message =
        JsonText({{"id", id}, {"command", c.command}, {"args", {{"path", c.path}}}});
    // Before, a FIFO was opened on the caller's thread and held it until a writer came.
    auto handled =
        std::async(std::launch::async, [&] { router_->HandleMessage(kOrigin, message); });
    // If a call does not return within 2 s, opening and closing the FIFO for writing without
    // blocking frees a reader stuck in open, so the test fails instead of hanging.
    if (handled.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << c.command << " " << c.path << " held the caller";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a waiting reader go
      handled.wait();
    }
    const Json answer = page_->AnswerTo(id);
    EXPECT_EQ(answer["ok"], c.ok) << c.command << " " << c.path << ": " << answer.dump();
    if (c.ok) {
      EXPECT_EQ(JsonText(answer["value"]), c.expected) << c.command << " " << c.path;
    } else {
      EXPECT_THAT(answer.value("error", ""), HasSubstr(c.expected)) << c.command << " " << c.path;
    }
  }
  // stat on a FIFO succeeds and reports neither a file nor a folder, with size 0. The mtime is
  // copied from the answer itself, because only its presence is fixed.
  const Json stat = Send("fs:stat", {{"path", fifo}});
  EXPECT_EQ(JsonText(stat["value"]),
            R"({"isFile":false,"isDirectory":false,"isSymlink":false,"size":0,"mtime":)" +
                JsonText(stat["value"]["mtime"]) + "}");
  ::close(listening);
}

// A folder inside the scope is exchanged, again and again, with a link to a folder outside,
// while the page reads through it: no answer may hold anything from outside.
TEST_F(BridgeRouterTest, AFolderSwappedForALinkWhileItIsReadLeaksNothing) {
  fs::create_directory(tree_.Resources() / "swap");
  std::ofstream(tree_.In("swap/secret.txt")) << "in";
  std::ofstream(tree_.In("swap/mine.txt")) << "mine";
  std::ofstream(tree_.Outside("only-out.txt")) << "out";
  fs::create_directory_symlink(tree_.Outside(""), tree_.Resources() / "flip");
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  // renameat2 with RENAME_EXCHANGE swaps the two names atomically. "swap" is therefore alternately
  // the real folder and the link to outside, and `swaps` counts successful exchanges.
  std::thread swapper([&] {
    const std::string a = tree_.In("swap"), b = tree_.In("flip");
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  struct Probe {
    std::string command;
    std::string path;
    std::function<bool(const Json&)> leaked;  // of a successful answer's value
  };
  // Inside, secret.txt holds "in", which is 2 bytes, while the outside folder holds a different
  // secret.txt and only-out.txt. Any other content, size or listing, and any successful exists or
  // lstat of only-out.txt, must have come from outside.
  const std::vector<Probe> probes = {
      {"fs:read_text_file", tree_.In("swap/secret.txt"), [](const Json& v) { return v != "in"; }},
      {"fs:read_file", tree_.In("swap/secret.txt"), [](const Json& v) { return v.size() != 2; }},
      {"fs:stat", tree_.In("swap/secret.txt"), [](const Json& v) { return v["size"] != 2; }},
      {"fs:read_dir", tree_.In("swap"),
       [](const Json& v) { return v.dump().find("only-out") != std::string::npos; }},
      {"fs:exists", tree_.In("swap/only-out.txt"), [](const Json& v) { return v == true; }},
      {"fs:lstat", tree_.In("swap/only-out.txt"), [](const Json&) { return true; }},
  };
  std::map<std::string, int> leaks, answered;
  // 400 rounds of six probes give the swapper many chances to exchange the folders while a call is
  // running.
  for (int round = 0; round < 400; ++round) {
    for (const Probe& probe : probes) {
      const Json answer = Send(probe.command, {{"path", probe.path}});
      if (answer["ok"] == true) {
        ++answered[probe.command];
        if (probe.leaked(answer["value"])) ++leaks[probe.command];
      }
    }
  }
  stop = true;
  swapper.join();
  // More than 100 swaps shows that the race was actually exercised during the probes.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(answered["fs:read_text_file"], 0);  // reads inside still work meanwhile
  EXPECT_TRUE(leaks.empty()) << JsonText(Json(leaks));
}

TEST_F(BridgeRouterTest, CallsBeyondTheBoundInFlightAreRefusedAtOnce) {
  desktop_.hold_dialogs = true;
  // Fills the bound with held dialogs, kMaxCallsInFlight of them, which is the 1024 in the error
  // below. Any further command is then refused at once, whether the router answers it itself like
  // app:name or the handler does like echo.
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
    router_->HandleMessage(kOrigin, JsonText({{"id", next_id_++}, {"command", "dialog:open"}}));
  }
  EXPECT_TRUE(page_->Messages().empty());
  const Json refused = Send("app:name", Json::object());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_THAT(refused.value("error", ""),
              HasSubstr("app:name refused: the page has 1024 calls waiting for their answers"));
  EXPECT_THAT(Send("echo", Json::object()).value("error", ""), HasSubstr("calls waiting"));

  // One answered makes room for one.
  desktop_.held.front()({});
  // app:name and echo are answered immediately and free their slot again. The new dialog that
  // follows takes it, so the bound is full once more.
  EXPECT_EQ(Send("app:name", Json::object())["ok"], true);
  EXPECT_EQ(Send("echo", {{"n", 1}})["ok"], true);
  router_->HandleMessage(kOrigin, JsonText({{"id", next_id_++}, {"command", "dialog:open"}}));
  EXPECT_EQ(Send("app:name", Json::object())["ok"], false);

  // A new page starts with none waiting; the old page's calls, answered now, free none of it.
  router_->ResetPage();
  for (auto& done : desktop_.held) done({});
  desktop_.held.clear();
  desktop_.dialogs.clear();
  // Starting at 1 opens 1023 dialogs and leaves one slot free. Two quick calls pass through it,
  // and one more dialog fills the bound again.
  for (std::size_t i = 1; i < kMaxCallsInFlight; ++i) {
    router_->HandleMessage(kOrigin, JsonText({{"id", next_id_++}, {"command", "dialog:open"}}));
  }
  EXPECT_EQ(desktop_.dialogs.size(), kMaxCallsInFlight - 1);
  EXPECT_EQ(Send("app:name", Json::object())["ok"], true);
  EXPECT_EQ(Send("app:name", Json::object())["ok"], true);
  router_->HandleMessage(kOrigin, JsonText({{"id", next_id_++}, {"command", "dialog:open"}}));
  EXPECT_EQ(Send("app:name", Json::object())["ok"], false);
  for (auto& done : desktop_.held) done({});
  desktop_.held.clear();
}

}  // namespace
}  // namespace kvu::shell
