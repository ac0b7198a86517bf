/*
 * Checks that WithoutGlIntegration sets the GL integration switch to "none" only while its
 * callable runs, keeps a switch the user already set, and leaves the environment as it was even
 * when the callable throws. It also checks that, during the call, the no-OpenGL-context warning is
 * dropped while other warnings still reach stderr, and that the earlier message handler is
 * installed again afterwards.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <string>

#include "platform/shell/gl_integration.h"

namespace kvu::shell {
namespace {

// What the construction saw of the switch.
QByteArray SwitchDuringMake() {
  return WithoutGlIntegration([] { return qgetenv(kGlIntegrationSwitch); });
}

TEST(GlIntegrationTest, TheSwitchIsOffDuringTheConstructionOnlyAndAUsersSwitchStays) {
  // Clearing first keeps the result independent of the environment the test runner started with.
  qunsetenv(kGlIntegrationSwitch);
  EXPECT_EQ(SwitchDuringMake(), "none");
  // What the application starts later must not inherit it.
  EXPECT_FALSE(qEnvironmentVariableIsSet(kGlIntegrationSwitch));
  // Nor when the construction fails.
  EXPECT_THROW(WithoutGlIntegration([]() -> int { throw std::runtime_error("no display"); }),
               std::runtime_error);
  EXPECT_FALSE(qEnvironmentVariableIsSet(kGlIntegrationSwitch));

  // A value set beforehand is passed through unchanged and still set afterwards.
  qputenv(kGlIntegrationSwitch, "glx");
  EXPECT_EQ(SwitchDuringMake(), "glx");
  EXPECT_EQ(qgetenv(kGlIntegrationSwitch), "glx");
  qunsetenv(kGlIntegrationSwitch);
}

// The test's own handler, to see which one is installed after the construction.
std::string* received = nullptr;
void Receive(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (received) *received += message.toStdString() + '\n';
}

TEST(GlIntegrationTest, OnlyTheNoContextNoticeIsDroppedAndTheHandlerIsPutBack) {
  qunsetenv(kGlIntegrationSwitch);
  std::string after;
  received = &after;
  qInstallMessageHandler(Receive);
  testing::internal::CaptureStderr();
  WithoutGlIntegration([] {
    qWarning(
        "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are "
        "enabled");
    qWarning("some other notice");
    return 0;
  });
  const std::string during = testing::internal::GetCapturedStderr();
  qWarning("after the construction");
  // Putting back Qt's default handler and clearing the pointer keeps later messages from writing
  // into the local string once it is gone.
  qInstallMessageHandler(nullptr);
  received = nullptr;

  EXPECT_EQ(during.find("neither GLX nor EGL"), std::string::npos) << during;
  EXPECT_NE(during.find("some other notice"), std::string::npos) << during;
  EXPECT_EQ(after, "after the construction\n");
}

}  // namespace
}  // namespace kvu::shell
