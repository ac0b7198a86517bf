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

}  // namespace kvu::shell
