#include "main/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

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
#define KVU_OWN_OPERATOR_NEW 1
#endif

namespace kvu {
namespace {

// Makes the next allocation on this thread throw, as memory running out would.
thread_local bool fail_next_allocation = false;

}  // namespace
}  // namespace kvu

#if KVU_OWN_OPERATOR_NEW
void* operator new(std::size_t size) {
  if (kvu::fail_next_allocation) {
    kvu::fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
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
  CommandHost host_{&state_, emitter_, runtime_, ports_, memory_, SystemLink()};
};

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
  EXPECT_EQ(runtime_.Spawned(), 0u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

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
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_EQ(state_.progress.Get("COM7"), 57);
  EXPECT_EQ(state_.stop_flags.Get("COM7"), false);
  EXPECT_EQ(state_.progress.Snapshot().size(), 1u);
  EXPECT_TRUE(emitter_->Events().empty());
}

TEST_F(DispatcherTest, ProgressCommandsRunAsTasksAndAnswerTheirBodiesResults) {
  EXPECT_EQ(JsonText(Answered("get_progress", {{"port", "COM7"}})), "57");
  EXPECT_EQ(JsonText(Answered("get_progress", {{"port", "COM9"}})), "0");
  EXPECT_EQ(JsonText(Answered("clear_progress", {{"port", "COM7"}})), "true");
  EXPECT_EQ(JsonText(Answered("clear_progress", {{"port", "COM9"}})), "false");
  EXPECT_EQ(runtime_.Spawned(), 4u);
  EXPECT_EQ(state_.progress.Get("COM7"), 0);
  EXPECT_EQ(log_.Count("No progress for port COM9, upgrade hasn't started"), 1u);
}

TEST_F(DispatcherTest, TasksAnswerOnAnotherThreadAndInlineCommandsBeforeReturning) {
  test::AnswerBox task_box;
  ASSERT_TRUE(Dispatch("get_progress", {{"port", "COM7"}}, task_box));
  auto task_answer = task_box.Wait(5s);
  ASSERT_TRUE(task_answer);
  EXPECT_NE(task_answer->thread, std::this_thread::get_id());

  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"stop_upgrade", {{"port", "COM7"}}}, {"get_serial_ports", Json::object()}}) {
    test::AnswerBox box;
    ASSERT_TRUE(Dispatch(name, args, box));
    test::Answer answer = box.Peek();  // no waiting: answered before dispatch returned
    EXPECT_EQ(answer.answers, 1u) << name;
    EXPECT_EQ(answer.thread, std::this_thread::get_id()) << name;
  }
  EXPECT_EQ(runtime_.Spawned(), 1u);
}

TEST_F(DispatcherTest, StopUpgradeAnswersNullOrTheBodysRejection) {
  EXPECT_TRUE(Answered("stop_upgrade", {{"port", "COM7"}}).is_null());
  EXPECT_EQ(state_.stop_flags.Get("COM7"), true);

  test::AnswerBox box;
  ASSERT_TRUE(Dispatch("stop_upgrade", {{"port", "COM9"}}, box));
  test::Answer answer = box.Peek();
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.error, "Unable to set stop bit for port COM9");
}

TEST_F(DispatcherTest, GetSerialPortsAnswersTheListOrTheEnumerationFailure) {
  EXPECT_EQ(JsonText(Answered("get_serial_ports", Json::object())), "[]");

  ports_.FailWith(SerialError(SerialErrorKind::Unknown, "udev is gone"));
  test::AnswerBox box;
  ASSERT_TRUE(Dispatch("get_serial_ports", Json(), box));
  EXPECT_FALSE(box.Peek().resolved);
  EXPECT_EQ(box.Peek().error, "udev is gone");
}

// The port list throws what it is given on every call.
template <typename Thrown>
class ThrowingPortList : public serial::PortEnumerator {
 public:
  explicit ThrowingPortList(Thrown thrown) : thrown_(std::move(thrown)) {}
  tl::expected<std::vector<serial::SerialPortInfo>, SerialError> AvailablePorts() override {
    throw thrown_;
  }

 private:
  Thrown thrown_;
};

TEST_F(DispatcherTest, AGetSerialPortsThatThrowsIsStillAnsweredOnce) {
  ThrowingPortList standard(std::runtime_error("udev exploded"));
  ThrowingPortList other(42);
  const std::pair<serial::PortEnumerator*, std::string> lists[] = {
      {&standard, "command `get_serial_ports` failed: udev exploded"},
      {&other, "command `get_serial_ports` failed"}};
  for (const auto& [list, error] : lists) {
    CommandHost throwing{&state_, emitter_, runtime_, *list, memory_, SystemLink()};
    test::AnswerBox box;
    CommandCall call("get_serial_ports", Json::object(), box.MakeResponder());
    EXPECT_TRUE(dispatch_command(std::move(call), throwing));
    EXPECT_EQ(box.Peek().answers, 1u) << error;
    EXPECT_FALSE(box.Peek().resolved) << error;
    EXPECT_EQ(box.Peek().error, error);
  }
  EXPECT_EQ(runtime_.Spawned(), 0u);
}

TEST_F(DispatcherTest, AStopUpgradeThatThrowsIsStillAnsweredOnce) {
  if (!KVU_OWN_OPERATOR_NEW) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  // Nothing of stop_upgrade throws but an allocation, such as that of a long port name.
  const std::string port = "/dev/serial/by-id/usb-Kelvantor_Beltpack_Console-if00";
  state_.stop_flags.Set(port, false);
  test::AnswerBox box;
  CommandCall call("stop_upgrade", Json::object({{"port", port}}), box.MakeResponder());
  fail_next_allocation = true;
  const bool handled = dispatch_command(std::move(call), host_);
  fail_next_allocation = false;
  EXPECT_TRUE(handled);
  EXPECT_EQ(box.Peek().answers, 1u);
  EXPECT_FALSE(box.Peek().resolved);
  EXPECT_EQ(box.Peek().error, "command `stop_upgrade` failed: std::bad_alloc");
  EXPECT_EQ(state_.stop_flags.Get(port), false);
  EXPECT_EQ(runtime_.Spawned(), 0u);
}

TEST_F(DispatcherTest, StartUpgradeWithNoPortsLogsAndAnswersNull) {
  EXPECT_TRUE(Answered("start_upgrade", {{"ports", Json::array()}, {"fwFilePath", "C:\\fw.bxf"}})
                  .is_null());
  EXPECT_THAT(log_.Messages(),
              testing::ElementsAre("start_upgrade called with fw file: [C:\\fw.bxf]"));
  EXPECT_EQ(state_.progress.Snapshot().size(), 1u);
  EXPECT_TRUE(emitter_->Events().empty());
}

TEST_F(DispatcherTest, CommandsThatNeedTheStateAreRejectedWithoutIt) {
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
