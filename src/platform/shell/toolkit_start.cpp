#include "platform/shell/toolkit_start.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvu::shell {
namespace {

struct HeldMessage {
  QtMsgType type;
  std::string category;
  std::string file;
  int line;
  std::string function;
  QString text;
};

// What the handler needs while the application object is made. The toolkit's handler is a
// plain function, so this is reachable only through a pointer that is set for that moment.
struct StartCapture {
  const FatalFailure* fatal = nullptr;
  std::vector<HeldMessage> held;
};
StartCapture* capture = nullptr;

// The held messages and the fatal one as one line: "could not connect to display; ...".
std::string Describe(const std::vector<HeldMessage>& held, const QString& fatal) {
  QStringList parts;
  for (const HeldMessage& message : held) parts << message.text.simplified();
  parts << fatal.simplified();
  parts.removeAll(QString());
  return parts.join(QStringLiteral("; ")).toStdString();
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    (*capture->fatal)(Describe(capture->held, text));
    std::abort();  // `fatal` ends the process; the toolkit would abort here anyway
  }
  capture->held.push_back({type, context.category ? context.category : "",
                           context.file ? context.file : "", context.line,
                           context.function ? context.function : "", text});
}

}  // namespace

std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv, const FatalFailure& fatal) {
  StartCapture start;
  start.fatal = &fatal;
  capture = &start;
  const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  capture = nullptr;
  for (const HeldMessage& message : start.held) {
    const QMessageLogContext context(
        message.file.empty() ? nullptr : message.file.c_str(), message.line,
        message.function.empty() ? nullptr : message.function.c_str(), message.category.c_str());
    qt_message_output(message.type, context, message.text);
  }
  return application;
}

}  // namespace kvu::shell
