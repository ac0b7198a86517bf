#include "main/console_output.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace kvu::log {
namespace {

// The logger builds the line; it arrives here as the record's payload, to be passed on as
// it is. The console takes it without blocking, so this output needs no lock of its own.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(Console& console) : console_(console) {}

  void log(const spdlog::details::log_msg& msg) override {
    console_.Write(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Console& console_;
};

}  // namespace

spdlog::sink_ptr ConsoleOutput(Console& console) {
  return std::make_shared<ConsoleSink>(console);
}

}  // namespace kvu::log
