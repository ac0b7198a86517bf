/*
 * Filters Qt's log output to drop one notice about OpenGL, and ties the environment switch that
 * causes that notice to the lifetime of one object.
 */
#include "platform/shell/gl_integration.h"

#include <QString>
#include <cstdio>

namespace kvu::shell {

void ReportButTheNoGlNotice(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
  if (message == QLatin1String("QXcbIntegration: Cannot create platform OpenGL context, neither "
                               "GLX nor EGL are enabled")) {
    return;
  }
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  std::fflush(stderr);
}

GlIntegrationOff::GlIntegrationOff() {
  // A value already in the environment belongs to the user: nothing is changed, and the destructor
  // then undoes nothing.
  if (qEnvironmentVariableIsSet(kGlIntegrationSwitch)) return;
  qputenv(kGlIntegrationSwitch, "none");
  set_ = true;
  previous_ = qInstallMessageHandler(ReportButTheNoGlNotice);
}

GlIntegrationOff::~GlIntegrationOff() {
  if (!set_) return;
  qInstallMessageHandler(previous_);
  qunsetenv(kGlIntegrationSwitch);
}

}  // namespace kvu::shell
