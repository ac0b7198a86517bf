#pragma once

// What every whole-run benchmark shares: the figure printer and the way out on a failure.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvu::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The code under test prints hex dumps to standard output, so the figures go to a copy of it
// taken before it is pointed at /dev/null.
class Figures {
 public:
  Figures() {
    std::fflush(stdout);
    const int copy = dup(STDOUT_FILENO);
    out_ = copy >= 0 ? fdopen(copy, "w") : nullptr;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out_ == nullptr || null < 0) Fail("cannot set standard output aside");
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Figures() { std::fclose(out_); }
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;

  void Add(const char* name, double value, const char* unit) {
    std::fprintf(out_, "%s %.4f %s\n", name, value, unit);
    std::fflush(out_);
  }

 private:
  FILE* out_;
};

}  // namespace kvu::bench
