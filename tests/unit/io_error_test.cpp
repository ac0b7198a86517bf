/*
 * Checks the text forms of IoError and SerialError and the mapping from errno values to
 * IoErrorKind. An IoError has one of three shapes, Os, Error or Custom, each with its own Debug
 * layout. Plain gives the message alone, with " (os error N)" added for the Os shape. FromSystem
 * builds an Os error from a code, taking its kind from KindFromErrno and its text from
 * SystemMessage. A SerialError holds a kind and a description, and an Io kind carries an
 * IoErrorKind.
 */
#include "common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/serial_error.h"

namespace kvu {
namespace {

// what labels the case in the failure trace; plain and debug are the expected outputs of Plain and
// Debug.
struct FormCase {
  const char* what;
  IoError error;
  std::string plain;
  std::string debug;
};

TEST(IoErrorTest, WritesPlainAndDebugFormsOfEachShape) {
  // In the quoted-message case, Debug escapes the quotes and the tab inside the message while
  // Plain keeps them raw.
  const std::vector<FormCase> cases = {
      {"os", IoError::Os(5, IoErrorKind::PermissionDenied, "Access is denied."),
       "Access is denied. (os error 5)",
       R"(Os { code: 5, kind: PermissionDenied, message: "Access is denied." })"},
      {"os_from_errno", IoError::FromSystem(ENOENT), "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {"os_message_quoted", IoError::Os(7, IoErrorKind::Other, "bad \"name\"\t"),
       "bad \"name\"\t (os error 7)", R"(Os { code: 7, kind: Other, message: "bad \"name\"\t" })"},
      {"unexpected_eof", IoError::UnexpectedEof(), "failed to fill whole buffer",
       R"(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })"},
      {"write_zero", IoError::WriteZero(), "failed to write whole buffer",
       R"(Error { kind: WriteZero, message: "failed to write whole buffer" })"},
      {"simple", IoError::Simple(IoErrorKind::InvalidInput, "no such name"), "no such name",
       R"(Error { kind: InvalidInput, message: "no such name" })"},
      {"timed_out", IoError::TimedOut(), "Operation timed out",
       R"(Custom { kind: TimedOut, error: "Operation timed out" })"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.Plain(), c.plain);
    EXPECT_EQ(c.error.Debug(), c.debug);
  }
  // TimedOut has the Custom shape yet still reports the TimedOut kind.
  EXPECT_EQ(IoError::TimedOut().Kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(IoError::FromSystem(ENOENT).GetShape(), IoError::Shape::Os);
}

// Codes without a listed kind, and 0, fall back to Other. EAGAIN and EWOULDBLOCK may be the same
// value on some systems, and both must give WouldBlock.
TEST(IoErrorTest, ClassifiesSystemCodes) {
  const std::vector<std::pair<int, IoErrorKind>> cases = {
      {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {EINTR, IoErrorKind::Interrupted},
      {EAGAIN, IoErrorKind::WouldBlock},
      {EWOULDBLOCK, IoErrorKind::WouldBlock},
      {EEXIST, IoErrorKind::AlreadyExists},
      {EINVAL, IoErrorKind::InvalidInput},
      {EPIPE, IoErrorKind::BrokenPipe},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused},
      {ECONNRESET, IoErrorKind::ConnectionReset},
      {ENOMEM, IoErrorKind::OutOfMemory},
      {ENOSYS, IoErrorKind::Unsupported},
      {EOPNOTSUPP, IoErrorKind::Unsupported},
      {EIO, IoErrorKind::Other},
      {EISDIR, IoErrorKind::Other},
      {0, IoErrorKind::Other},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    // Compares kind names rather than kinds, so a failure prints readable names.
    EXPECT_EQ(KindName(KindFromErrno(code)), KindName(kind));
  }
}

TEST(IoErrorTest, SystemMessageHasNoTrailingWhiteSpace) {
  EXPECT_EQ(SystemMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemMessage(EISDIR), "Is a directory");
  // Codes the system does not know still give a message.
  const std::string unknown = SystemMessage(987654);
  EXPECT_FALSE(unknown.empty());
  // Only the last character is checked, and only for a space, on a code the system does not know.
  EXPECT_NE(unknown.back(), ' ');
}

// Busy reports kind NoDevice with the fixed kAccessDenied text. FromSystem shows its IoErrorKind
// as Io(Kind), with the bare system message and no os error suffix. Debug escapes quotes in the
// description.
TEST(SerialErrorTest, WritesPlainAndDebugForms) {
  struct Case {
    SerialError error;
    std::string plain;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {SerialError::Busy(), "Access is denied.",
       R"(Error { kind: NoDevice, description: "Access is denied." })"},
      {SerialError::FromSystem(ENOENT), "No such file or directory",
       R"(Error { kind: Io(NotFound), description: "No such file or directory" })"},
      {SerialError::FromSystem(EACCES), "Permission denied",
       R"(Error { kind: Io(PermissionDenied), description: "Permission denied" })"},
      {SerialError(SerialErrorKind::InvalidInput, "bad \"baud\""), "bad \"baud\"",
       R"(Error { kind: InvalidInput, description: "bad \"baud\"" })"},
      {SerialError(SerialErrorKind::Unknown, "odd"), "odd",
       R"(Error { kind: Unknown, description: "odd" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.error.Plain(), c.plain);
    EXPECT_EQ(c.error.Debug(), c.debug);
  }
  // IoKind gives the IoErrorKind carried by an Io kind.
  EXPECT_EQ(SerialError::FromSystem(ENOENT).IoKind(), IoErrorKind::NotFound);
  EXPECT_EQ(SerialError::Busy().Description(), kAccessDenied);
}

}  // namespace
}  // namespace kvu
