/*
 * Tests dispatch_command, which matches a command name exactly, checks its arguments and then runs
 * its body. get_progress, clear_progress and start_upgrade run as runtime tasks, get_serial_ports
 * runs on the ordered discovery thread, and stop_upgrade is answered before dispatch returns. Each
 * call is answered once through its responder, and AnswerBox records the answer, the count and the
 * answering thread. Bad arguments, a missing state and bodies that throw become rejections. A
 * replaced global operator new lets one allocation on the test thread fail on demand.
 */
#include "main/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "main/ordered_task_thread.h"
#include "support/service_fakes.h"

// The thread sanitizer's runtime defines the allocation operators itself.
#if defined(__SANITIZE_THREAD__)
#define KVU_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVU_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef KVU_OWN_OPERATOR_NEW
// Without the thread sanitizer the test replaces the allocation operators;
// AStopUpgradeThatThrowsIsStillAnsweredOnce skips itself when this is 0.
#define KVU_OWN_OPERATOR_NEW 1
#endif

namespace kvu {
namespace {

// Makes the next allocation on this thread throw, as memory running out would.
thread_local bool fail_next_allocation = false;

}  // namespace
}  // namespace kvu

#if KVU_OWN_OPERATOR_NEW
// Throws once when the flag is set and clears it first, so the throw itself and the handling that
// follows can allocate normally. Size 0 is raised to 1 because malloc(0) may return null, which
// would wrongly be reported as bad_alloc.
void* operator new(std::size_t size) {
  if (kvu::fail_next_allocation) {
    kvu::fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must release it with free.
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#endif

namespace kvu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DispatcherTest : public ::testing::Test {
 protected:
  // COM7 is a known port with progress 57 and a cleared stop flag; COM9 is never set, so tests can
  // compare a known port with an unknown one.
  DispatcherTest() {
    state_.progress.Set("COM7", 57);
    state_.stop_flags.Set("COM7", false);
  }

  // Dispatches and gives the handled flag; the answer lands in `box`.
  bool Dispatch(std::string name, Json args, test::AnswerBox& box) {
    CommandCall call(std::move(name), std::move(args), box.MakeResponder());
    const bool handled = dispatch_command(std::move(call), host_);
    // An unhandled call is left to the shell, which rejects it with a text of its own.
    if (!handled) std::move(call).Reject("unknown command");
    return handled;
  }

  // Expects the call to be handled and resolved within five seconds; on failure it returns a null
  // Json so the caller's own check fails instead of reading a missing answer.
  Json Answered(std::string name, Json args) {
    test::AnswerBox box;
    EXPECT_TRUE(Dispatch(std::move(name), std::move(args), box));
    auto answer = box.Wait(5s);
    EXPECT_TRUE(answer && answer->resolved) << (answer ? answer->error : "no answer");
    return answer ? answer->value : Json();
  }

  test::LogCapture log_;
  AppState state_;
  test::FixedPortList ports_;
  test::ThreadRuntime runtime_;
  std::shared_ptr<test::RecordingEmitter> emitter_ = std::make_shared<test::RecordingEmitter>();
  PortMemory memory_;
  OrderedTaskThread discovery_;  // after what its tasks use
  // host_ holds a pointer to state_ and references to the members above, so it is declared last;
  // tests may reset host_.state to nullptr.
  CommandHost host_{&state_, emitter_, runtime_, discovery_, ports_, memory_, SystemLink()};
};

// Near misses by one letter, case, spacing or the empty name must all fall through unhandled,
// leaving exactly one answer, the fallback rejection.
TEST_F(DispatcherTest, NamesMatchOnlyExactly) {
  for (std::string name : {"get_progres", "get_progresss", "get_progress ", " get_progress",
                           "Get_Progress", "STOP_UPGRADE", "start_upgrad", "clear_progres",
                           "get_serial_port", "get_serial_portss", ""}) {
    test::AnswerBox box;
    EXPECT_FALSE(Dispatch(name, Json::object({{"port", "COM7"}}), box)) << name;
    EXPECT_EQ(box.Peek().answers, 1u) << name;
    EXPECT_EQ(box.Peek().error, "unknown command") << name;
  }
  // A 16-byte name with an embedded NUL is no command either.
  test::AnswerBox box;
  EXPECT_FALSE(Dispatch(std::string("get_serial_port\0", 16), Json::object(), box));
  EXPECT_EQ(box.Peek().error, "unknown command");
  // An unknown name starts no task and writes no log line.
  EXPECT_EQ(runtime_.Spawned(), 0u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A malformed argument is still a handled call: the dispatcher itself rejects it, naming both the
// command and the key in backticks.
TEST_F(DispatcherTest, BadArgumentsAreRejectedNamingCommandAndKeyBeforeAnyBodyRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"get_progress", Json::object({{"port", 7}}), "port"},
      {"get_progress", Json::object(), "port"},
      {"get_progress", Json(), "port"},
      {"get_progress", Json::array({"COM7"}), "port"},
      {"clear_progress", Json::object({{"port", nullptr}}), "port"},
      {"clear_progress", Json::object({{"Port", "COM7"}}), "port"},
      {"stop_upgrade", Json::object({{"port", true}}), "port"},
      {"stop_upgrade", Json::object(), "port"},
      {"start_upgrade", Json::object({{"ports", "COM7"}, {"fwFilePath", "/x.bxf"}}), "ports"},
      {"start_upgrade", Json::object({{"ports", {"COM7", 8}}, {"fwFilePath", "/x.bxf"}}), "ports"},
      {"start_upgrade", Json::object({{"fwFilePath", "/x.bxf"}}), "ports"},
      {"start_upgrade", Json::object({{"ports", {"COM7"}}}), "fwFilePath"},
      {"start_upgrade", Json::object({{"ports", {"COM7"}}, {"fwfilepath", "/x.bxf"}}),
       "fwFilePath"},
  };
  for (const auto& c : cases) {
    test::AnswerBox box;
    ASSERT_TRUE(Dispatch(c.command, c.args, box)) << c.command;
    auto answer = box.Wait(5s);
    ASSERT_TRUE(answer) << c.command << " " << c.args.dump();
    EXPECT_FALSE(answer->resolved) << c.command << " " << c.args.dump();
    EXPECT_THAT(answer->error, HasSubstr("`" + c.command + "`")) << c.args.dump();
    EXPECT_THAT(answer->error, HasSubstr("`" + c.key + "`")) << c.args.dump();
  }
  // The form every call of the page gets, the shell's services' included.
  test::AnswerBox box;
  ASSERT_TRUE(Dispatch("get_progress", Json::object({{"port", 7}}), box));
  auto answer = box.Wait(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error,
            "invalid argument `port` of `get_progress`: expected a string, found number");
  EXPECT_THAT(log_.Lines(), IsEmpty());
  // The seeded state, the progress map size and the emitter are unchanged, which shows validation
  // ends the call before any body runs.
  EXPECT_EQ(state_.progress.Get("COM7"), 57);
  EXPECT_EQ(state_.stop_flags.Get("COM7"), false);
  EXPECT_EQ(state_.progress.Snapshot().size(), 1u);
  EXPECT_TRUE(emitter_->Events().empty());
}

// Each of the four calls spawns one runtime task. get_progress on an unknown port answers 0, and
// clear_progress answers whether it removed an entry; the "No progress" line is logged once across
// these calls.
TEST_F(DispatcherTest, ProgressCommandsRunAsTasksAndAnswerTheirBodiesResults) {
  EXPECT_EQ(JsonText(Answered("get_progress", {{"port", "COM7"}})), "57");
  EXPECT_EQ(JsonText(Answered("get_progress", {{"port", "COM9"}})), "0");
  EXPECT_EQ(JsonText(Answered("clear_progress", {{"port", "COM7"}})), "true");
  EXPECT_EQ(JsonText(Answered("clear_progress", {{"port", "COM9"}})), "false");
  EXPECT_EQ(runtime_.Spawned(), 4u);
  EXPECT_EQ(state_.progress.Get("COM7"), 0);
  EXPECT_EQ(log_.Count("No progress for port COM9, upgrade hasn't started"), 1u);
}

TEST_F(DispatcherTest, EachCommandRunsWhereItBelongs) {
  // The three task commands on the runtime, get_serial_ports on the discovery thread,
  // stop_upgrade before dispatch returns.
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"get_progress", {{"port", "COM7"}}},
           {"clear_progress", {{"port", "COM8"}}},
           {"start_upgrade", {{"ports", Json::array()}, {"fwFilePath", "/x.bxf"}}}}) {
    test::AnswerBox box;
    ASSERT_TRUE(Dispatch(name, args, box));
    auto answer = box.Wait(5s);
    ASSERT_TRUE(answer) << name;
    // An answer from neither the test thread nor the discovery thread came from a runtime task.
    EXPECT_NE(answer->thread, std::this_thread::get_id()) << name;
    EXPECT_NE(answer->thread, discovery_.Id()) << name;
  }
  EXPECT_EQ(runtime_.Spawned(), 3u);

  test::AnswerBox ports;
  ASSERT_TRUE(Dispatch("get_serial_ports", Json::object(), ports));
  auto ports_answer = ports.Wait(5s);
  ASSERT_TRUE(ports_answer);
  EXPECT_EQ(ports_answer->thread, discovery_.Id());

  test::AnswerBox stop;
  ASSERT_TRUE(Dispatch("stop_upgrade", {{"port", "COM7"}}, stop));
  test::Answer answer = stop.Peek();  // no waiting: answered before dispatch returned
  EXPECT_EQ(answer.answers, 1u);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  // stop_upgrade spawned nothing, so the count stays at the three from the loop.
  EXPECT_EQ(runtime_.Spawned(), 3u);
}

// A port list that holds each enumeration until the test lets it go, as a slow probe holds
// get_serial_ports; the n-th enumeration fails with "enumeration n", so answers show order.
class HeldPortList : public serial::PortEnumerator {
 public:
  // Each call takes the next number, wakes WaitForCalls, then waits until released_ reaches that
  // number (or three seconds pass) and fails with "enumeration <n>".
  tl::expected<std::vector<serial::SerialPortInfo>, SerialError> AvailablePorts() override {
    std::unique_lock lock(mutex_);
    const unsigned call = ++calls_;
    changed_.notify_all();
    // Bounded, so a dispatcher that waits for the probe fails the test instead of hanging it.
    changed_.wait_for(lock, 3s, [&] { return released_ >= call; });
    return tl::make_unexpected(
        SerialError(SerialErrorKind::Unknown, "enumeration " + std::to_string(call)));
  }
  // Returns false if count calls have not begun within five seconds.
  bool WaitForCalls(unsigned count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_ >= count; });
  }
  unsigned Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    // 1000 is above any call number a test reaches, so every held and later enumeration passes at
    // once.
    released_ = 1000;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned calls_ = 0;
  unsigned released_ = 0;
};

TEST_F(DispatcherTest, ABusyDiscoveryHoldsNeitherTheCallerNorOtherCommandsAndKeepsItsOrder) {
  HeldPortList held;
  CommandHost host{&state_, emitter_, runtime_, discovery_, held, memory_, SystemLink()};
  auto dispatch = [&](std::string name, Json args, test::AnswerBox& box) {
    return dispatch_command(CommandCall(std::move(name), std::move(args), box.MakeResponder()),
                            host);
  };
  test::AnswerBox first;
  test::AnswerBox second;
  ASSERT_TRUE(dispatch("get_serial_ports", Json::object(), first));
  ASSERT_TRUE(dispatch("get_serial_ports", Json::object(), second));
  // The first enumeration is now blocked inside the discovery thread.
  ASSERT_TRUE(held.WaitForCalls(1));

  // Both answered while the first enumeration is still held.
  test::AnswerBox progress;
  test::AnswerBox stop;
  ASSERT_TRUE(dispatch("get_progress", {{"port", "COM7"}}, progress));
  ASSERT_TRUE(dispatch("stop_upgrade", {{"port", "COM7"}}, stop));
  auto progress_answer = progress.Wait(2s);
  ASSERT_TRUE(progress_answer);
  // get_progress is answered from the runtime while discovery is blocked, so it does not queue
  // behind it.
  EXPECT_EQ(progress_answer->value, Json(57));
  EXPECT_EQ(stop.Peek().answers, 1u);
  EXPECT_TRUE(stop.Peek().resolved);
  EXPECT_EQ(first.Peek().answers, 0u);
  // Only one call so far: the second get_serial_ports is queued on the discovery thread, not run
  // beside the first.
  EXPECT_EQ(held.Calls(), 1u);  // the second waits behind the first

  held.ReleaseAll();
  auto first_answer = first.Wait(5s);
  auto second_answer = second.Wait(5s);
  ASSERT_TRUE(first_answer && second_answer);
  // The numbered errors show each request got the result of its own enumeration, in dispatch
  // order.
  EXPECT_EQ(first_answer->error, "enumeration 1");
  EXPECT_EQ(second_answer->error, "enumeration 2");
}

TEST_F(DispatcherTest, StopUpgradeAnswersNullOrTheBodysRejection) {
  // A known port is answered with null and its stop flag becomes true.
  EXPECT_TRUE(Answered("stop_upgrade", {{"port", "COM7"}}).is_null());
  EXPECT_EQ(state_.stop_flags.Get("COM7"), true);

  test::AnswerBox box;
  // For a port with no stop flag, the body's own rejection text is passed on unchanged and
  // synchronously.
  ASSERT_TRUE(Dispatch("stop_upgrade", {{"port", "COM9"}}, box));
  test::Answer answer = box.Peek();
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.error, "Unable to set stop bit for port COM9");
}

TEST_F(DispatcherTest, GetSerialPortsAnswersTheListOrTheEnumerationFailure) {
  // The default fixed list is empty, so the answer is "[]"; a null Json argument is accepted
  // because get_serial_ports reads no keys.
  EXPECT_EQ(JsonText(Answered("get_serial_ports", Json::object())), "[]");

  ports_.FailWith(SerialError(SerialErrorKind::Unknown, "udev is gone"));
  test::AnswerBox box;
  ASSERT_TRUE(Dispatch("get_serial_ports", Json(), box));
  auto answer = box.Wait(5s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->error, "udev is gone");
}

// The port list throws what it is given on every call.
template <typename Thrown>
class ThrowingPortList : public serial::PortEnumerator {
 public:
  explicit ThrowingPortList(Thrown thrown) : thrown_(std::move(thrown)) {}
  tl::expected<std::vector<serial::SerialPortInfo>, SerialError> AvailablePorts() override {
    // Throws a copy of the stored value on every call; int gives a throw that is not a
    // std::exception.
    throw thrown_;
  }

 private:
  Thrown thrown_;
};

TEST_F(DispatcherTest, AGetSerialPortsThatThrowsIsStillAnsweredOnce) {
  ThrowingPortList standard(std::runtime_error("udev exploded"));
  ThrowingPortList other(42);
  // A std::exception's what() follows "failed: "; any other thrown type gives only the prefix.
  const std::pair<serial::PortEnumerator*, std::string> lists[] = {
      {&standard, "command `get_serial_ports` failed: udev exploded"},
      {&other, "command `get_serial_ports` failed"}};
  for (const auto& [list, error] : lists) {
    CommandHost throwing{&state_, emitter_, runtime_, discovery_, *list, memory_, SystemLink()};
    test::AnswerBox box;
    CommandCall call("get_serial_ports", Json::object(), box.MakeResponder());
    EXPECT_TRUE(dispatch_command(std::move(call), throwing));
    auto answer = box.Wait(5s);
    ASSERT_TRUE(answer) << error;
    // The pause gives a late second answer time to arrive before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(box.Peek().answers, 1u) << error;
    EXPECT_FALSE(answer->resolved) << error;
    EXPECT_EQ(answer->error, error);
  }
  // The failure stays on the discovery thread and spawns no runtime task.
  EXPECT_EQ(runtime_.Spawned(), 0u);
}

TEST_F(DispatcherTest, AStopUpgradeThatThrowsIsStillAnsweredOnce) {
  if (!KVU_OWN_OPERATOR_NEW) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  // Nothing of stop_upgrade throws but an allocation, such as that of a long port name.
  const std::string port = "/dev/serial/by-id/usb-Kelvantor_Beltpack_Console-if00";
  state_.stop_flags.Set(port, false);
  test::AnswerBox box;
  CommandCall call("stop_upgrade", Json::object({{"port", port}}), box.MakeResponder());
  // The flag is thread-local and stop_upgrade runs on this thread, so the first allocation inside
  // dispatch_command throws; resetting it afterwards keeps the rest of the test normal.
  fail_next_allocation = true;
  const bool handled = dispatch_command(std::move(call), host_);
  fail_next_allocation = false;
  EXPECT_TRUE(handled);
  EXPECT_EQ(box.Peek().answers, 1u);
  EXPECT_FALSE(box.Peek().resolved);
  // The bad_alloc becomes a rejection carrying its what() text, and the stop flag is left unset.
  EXPECT_EQ(box.Peek().error, "command `stop_upgrade` failed: std::bad_alloc");
  EXPECT_EQ(state_.stop_flags.Get(port), false);
  EXPECT_EQ(runtime_.Spawned(), 0u);
}

// With an empty port list, start_upgrade only logs the firmware path in brackets and answers null:
// no progress entry is added and no event is emitted.
TEST_F(DispatcherTest, StartUpgradeWithNoPortsLogsAndAnswersNull) {
  EXPECT_TRUE(Answered("start_upgrade", {{"ports", Json::array()}, {"fwFilePath", "C:\\fw.bxf"}})
                  .is_null());
  EXPECT_THAT(log_.Messages(),
              testing::ElementsAre("start_upgrade called with fw file: [C:\\fw.bxf]"));
  EXPECT_EQ(state_.progress.Snapshot().size(), 1u);
  EXPECT_TRUE(emitter_->Events().empty());
}

TEST_F(DispatcherTest, CommandsThatNeedTheStateAreRejectedWithoutIt) {
  // Every command that needs the state is rejected by name instead of dereferencing the null
  // pointer, and nothing is logged.
  host_.state = nullptr;
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"stop_upgrade", {{"port", "COM7"}}},
           {"get_progress", {{"port", "COM7"}}},
           {"clear_progress", {{"port", "COM7"}}},
           {"start_upgrade", {{"ports", {"COM7"}}, {"fwFilePath", "/x.bxf"}}}}) {
    test::AnswerBox box;
    ASSERT_TRUE(Dispatch(name, args, box));
    auto answer = box.Wait(5s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved) << name;
    EXPECT_THAT(answer->error, HasSubstr("`" + name + "`"));
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace kvu
