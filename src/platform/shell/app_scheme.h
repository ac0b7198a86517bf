#pragma once

#include <QWebEngineUrlSchemeHandler>
#include <string>

#include "config/app_context.h"

namespace kvu::shell {

// Registers the application's scheme as CORS-enabled, with a host, and as secure (the https
// form) when `secure`. Must run before the application object exists.
void RegisterAppScheme(bool secure);

// Serves the embedded page, decompressing each file when it is asked for.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AppSchemeHandler(const config::EmbeddedAssetTable& table, std::string start_page,
                   QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const config::EmbeddedAssetTable& table_;
  std::string start_page_;
};

}  // namespace kvu::shell
