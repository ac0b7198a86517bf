/*
 * Assembles the start-up parts (a Qt shell built on demand, the context builder and a shared
 * application log) and hands the start-up's result to EndProcess.
 */
#include "main/app_main.h"

#include "config/app_context.h"
#include "main/application_log.h"
#include "main/process_setup.h"
#include "main/startup.h"
#include "platform/shell/qt_shell.h"

namespace kvu {

void app_main() {
  StartupParts parts;
  parts.begin_application = [] { return shell::MakeQtShell(shell::QtShellOptions{}); };
  parts.build_context = config::build_app_context;
  parts.log = std::make_shared<ApplicationLog>();
  // The process ends inside RunStartup.
  EndProcess(RunStartup(parts));
}

}  // namespace kvu
