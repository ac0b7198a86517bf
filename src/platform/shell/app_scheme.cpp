/*
 * Declares the application's custom scheme and answers its requests from the embedded asset table.
 * RegisterAppScheme only registers the scheme. AppSchemeHandler answers each GET to the
 * application host by passing the request path to ServeAsset. It replies with the decompressed
 * body and its content type.
 */
#include "platform/shell/app_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "platform/shell/core/asset_server.h"
#include "platform/shell/qt_shell.h"

namespace kvu::shell {

void RegisterAppScheme(bool secure) {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax gives the scheme's URLs a host part, which requestStarted compares with kAppHost.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the page is a secure context. CORS-enabled: the module script and the style sheet
  // with their cross-origin attribute load. Not local: local content may read file: addresses.
  QWebEngineUrlScheme::Flags flags = QWebEngineUrlScheme::CorsEnabled;
  // Without `secure`, the scheme is only CORS-enabled.
  if (secure) flags |= QWebEngineUrlScheme::SecureScheme;
  scheme.setFlags(flags);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AppSchemeHandler::AppSchemeHandler(const config::EmbeddedAssetTable& table, std::string start_page,
                                   QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table), start_page_(std::move(start_page)) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Any method other than GET is denied before the path is looked at.
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != kAppHost) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // ServeAsset answers an unknown path with the start page, so this fails only when the start page
  // is missing or a file cannot be decompressed.
  auto served = ServeAsset(table_, url.path().toStdString(), start_page_);
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The buffer is parented to the job, so it is freed with the job, and the body is copied out of
  // the local result first.
  auto* body = new QBuffer(job);
  body->setData(QByteArray(served->body.data(), static_cast<qsizetype>(served->body.size())));
  job->reply(QByteArray::fromStdString(served->content_type), body);
}

}  // namespace kvu::shell
