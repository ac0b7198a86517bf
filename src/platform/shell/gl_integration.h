#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace kvu::shell {

// The switch by which Qt's X11 platform takes its OpenGL integration, from the environment only.
inline constexpr char kGlIntegrationSwitch[] = "QT_XCB_GL_INTEGRATION";

// Qt's messages to standard error, as Qt itself writes them, but for the one notice that the
// OpenGL context nobody uses was not made.
void ReportButTheNoGlNotice(QtMsgType type, const QMessageLogContext& context,
                            const QString& message);

// While it lives, Qt's X11 OpenGL integration is off and the notice that this causes is dropped.
// A switch that the user set is left as it is.
class GlIntegrationOff {
 public:
  GlIntegrationOff();
  ~GlIntegrationOff();
  GlIntegrationOff(const GlIntegrationOff&) = delete;
  GlIntegrationOff& operator=(const GlIntegrationOff&) = delete;

 private:
  bool set_ = false;
  QtMessageHandler previous_ = nullptr;
};

// Runs `make`, the application's construction, with Qt's X11 OpenGL integration off. The engine
// makes a shared OpenGL context as the application starts; the software scene graph never uses
// it, and making it loads Mesa's renderer (some 30 MiB, and time at every start). The switch is
// set for the construction only, so nothing the application starts later (a browser for an
// address) inherits it.
template <typename Make>
auto WithoutGlIntegration(Make make) {
  const GlIntegrationOff off;
  return make();
}

}  // namespace kvu::shell
