// A far end for the serial smoke test under Wine, run on the Linux side: opens a
// pseudo-terminal, prints the path of its terminal side on one line, and echoes every byte
// that arrives back to the sender until it is ended. It holds the terminal side open itself,
// so the line stays up while the test opens and closes the port.
//
//   c++ -std=c++20 -O1 -o pty_echo tests/windows/pty_echo.cpp -lutil

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main() {
  int controller = -1;
  int terminal = -1;
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&controller, &terminal, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  std::printf("%s\n", name);
  std::fflush(stdout);
  unsigned char buffer[4096];
  for (;;) {
    pollfd ready{controller, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return 1;
    }
    const ssize_t got = read(controller, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("read");
      return 1;
    }
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t took = write(controller, buffer + sent, static_cast<size_t>(got - sent));
      if (took < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        std::perror("write");
        return 1;
      }
      sent += took;
    }
  }
}
