#include "main/process_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>

#include <cstdio>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace kvu {
namespace {

#ifdef _WIN32
TEST(ProcessSetupTest, StandardOutputIsPutInBinaryMode) {
  const int out = _fileno(stdout);
  ASSERT_GE(out, 0);
  _setmode(out, _O_TEXT);
  PrepareProcess();
  // _setmode gives the mode it replaces.
  EXPECT_EQ(_setmode(out, _O_BINARY), _O_BINARY);
}
#else

// What a child started with its standard streams closed finds after PrepareProcess: 0 when
// every stream is /dev/null, SIGPIPE is ignored and a new file gets a number above 2.
int ChildCheck() {
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  PrepareProcess();
  struct stat null_device;
  if (::stat("/dev/null", &null_device) != 0) return 10;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stream;
    if (::fstat(fd, &stream) != 0) return 20 + fd;
    if (stream.st_rdev != null_device.st_rdev) return 30 + fd;
  }
  struct sigaction action;
  if (::sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) return 40;
  const int file = ::open("/dev/null", O_RDONLY);
  return file > 2 ? 0 : 50;
}

TEST(ProcessSetupTest, ClosedStandardStreamsGetTheNullDeviceAndSigpipeIsIgnored) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(ChildCheck());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessSetupTest, OpenStreamsAreLeftAsTheyAre) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0 || ::dup2(pipe_ends[1], 1) != 1) ::_exit(1);
    PrepareProcess();
    struct stat stream;
    ::_exit(::fstat(1, &stream) == 0 && S_ISFIFO(stream.st_mode) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace kvu
