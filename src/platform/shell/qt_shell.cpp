#include "platform/shell/qt_shell.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLoggingCategory>
#include <QPixmap>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "main/task_pool.h"
#include "platform/shell/app_page.h"
#include "platform/shell/app_scheme.h"
#include "platform/shell/gl_integration.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/qt_desktop.h"
#include "platform/shell/qt_text.h"
#include "platform/shell/toolkit_start.h"
#include "platform/shell/window_settings.h"

namespace kvu::shell {
namespace {

// Events go through the router once the window runs; before that, and after it, there is no
// page to reach.
class RouterEmitter : public EventEmitter {
 public:
  void Attach(BridgeRouter* router) {
    const std::lock_guard lock(mutex_);
    router_ = router;
  }
  tl::expected<void, std::string> Emit(std::string_view event,
                                       std::string_view payload_json) override {
    const std::lock_guard lock(mutex_);
    if (router_ == nullptr) return tl::make_unexpected(std::string("the window is not running"));
    return router_->Emit(event, payload_json);
  }

 private:
  std::mutex mutex_;
  BridgeRouter* router_ = nullptr;
};

class QtShell : public AppShell {
 public:
  explicit QtShell(QtShellOptions options)
      : desktop_(std::move(options.desktop)),
        resource_dir_(std::move(options.resource_dir)),
        echo_object_(options.echo_object),
        emitter_(std::make_shared<RouterEmitter>()),
        sender_(std::make_shared<PageSender>()) {}

  ~QtShell() override {
    TearDown();
    DeleteWebObjects();
  }

  void RegisterService(ShellService service, std::shared_ptr<LogService> log) override {
    registered_.push_back(service);
    if (service == ShellService::Log) log_ = std::move(log);
  }
  void Manage(std::shared_ptr<AppState> state) override { state_ = std::move(state); }
  void InstallCommandHandler(CommandHandler handler) override { handler_ = std::move(handler); }
  std::shared_ptr<EventEmitter> Emitter() override { return emitter_; }
  TaskRuntime& Runtime() override { return runtime_; }

  tl::expected<void, std::string> Build(config::AppContext context,
                                        const FatalFailure& fatal) override {
    context_.emplace(std::move(context));
    if (context_->windows.empty()) return tl::make_unexpected(std::string("no window configured"));
    RegisterAppScheme(context_->windows.front().use_https_scheme);
    // The page is a few boxes and one ring: Qt's software scene graph draws it without the
    // OpenGL stack, which would cost more memory and CPU than the whole page.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's start-up report of its graphics set-up is information, not a warning.
    // Rules the user sets in QT_LOGGING_RULES still come after this one.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    // The command line is not passed on: arguments change nothing.
    application_ = WithoutGlIntegration([&] { return StartToolkit(argc_, argv_.data(), fatal); });
    QApplication::setApplicationName(Text(context_->identity.product_name));
    QApplication::setApplicationVersion(Text(context_->identity.version));
    for (const ShellService service : registered_) {
      if (auto started = StartService(service); !started) return started;
    }
    return {};
  }

  int Run() override {
    // The window is made once the loop runs.
    QTimer::singleShot(0, application_.get(), [this] { CreateWindow(); });
    const int code = QApplication::exec();
    TearDown();
    return code;
  }

 private:
  tl::expected<void, std::string> StartService(ShellService service) {
    switch (service) {
      case ShellService::Opener:
      case ShellService::Dialog:
      case ShellService::Shell:
        if (!desktop_) {
          auto qt_desktop = std::make_unique<QtDesktop>();
          qt_desktop_ = qt_desktop.get();
          desktop_ = std::move(qt_desktop);
        }
        return {};
      case ShellService::FileSystem:
        if (!resource_dir_) {
          const QString folder = QCoreApplication::applicationDirPath();
          if (folder.isEmpty()) {
            return tl::make_unexpected(std::string("the resource folder cannot be determined"));
          }
          resource_dir_ = std::filesystem::path(folder.toStdString());
        }
        return {};
      case ShellService::Log:
        if (!log_) return tl::make_unexpected(std::string("the logging service has no log"));
        if (auto started = log_->Start(context_->identity); !started) {
          return tl::make_unexpected("the logging service failed to start: " + started.error());
        }
        return {};
    }
    return {};
  }

  QString AppOrigin() const {
#ifdef KVU_DEV_SERVER
    return OriginOf(QUrl(Text(context_->frontend.dev_server_url)));
#else
    return QStringLiteral("%1://%2").arg(kAppScheme, kAppHost);
#endif
  }

  QUrl StartPage(const config::WindowConfig& window) const {
    return QUrl(AppOrigin() + "/" + Text(window.start_page));
  }

  QWebEngineProfile* MakeProfile(const config::Identity& identity, const QString& origin) {
    // Named, so its stored data is kept, under the identifier's folder; private browsing
    // keeps nothing.
    auto* profile = context_->windows.front().incognito
                        ? new QWebEngineProfile()
                        : new QWebEngineProfile(Text(identity.identifier));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    profile->setPersistentStoragePath(data + "/" + Text(identity.identifier) + "/webview");
    profile->setCachePath(cache + "/" + Text(identity.identifier) + "/webview");
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    scheme_handler_ =
        new AppSchemeHandler(context_->assets, context_->windows.front().start_page, profile);
    profile->installUrlSchemeHandler(kAppScheme, scheme_handler_);
    profile->setUrlRequestInterceptor(new AppOriginGuard(origin, profile));

    // Qt's own copy of the channel's client, so its version always matches.
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (client.open(QIODevice::ReadOnly)) {
      QWebEngineScript script;
      script.setName(QStringLiteral("qwebchannel"));
      script.setSourceCode(QString::fromUtf8(client.readAll()));
      script.setInjectionPoint(QWebEngineScript::DocumentCreation);
      script.setWorldId(QWebEngineScript::MainWorld);
      script.setRunsOnSubFrames(false);
      profile->scripts()->insert(script);
    }
    return profile;
  }

  void ApplySettings(QWebEngineSettings* settings, const config::WindowConfig& window) {
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, window.scripts_enabled);
    // The page reaches its own files and the bridge, nothing else: no file: address, no other
    // server, no plug-in or viewer that would load one, no other window.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    // A refused frame stays empty rather than showing the engine's error page.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // A dropped file is the shell's to handle (drag_drop_enabled), and the page has no use
    // for one: the web view never opens it, whatever the setting.
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  }

  void CreateWindow() {
    const config::WindowConfig& window = context_->windows.front();
    // A window not made at start-up is never made: nothing in the application asks for it.
    if (!window.create_at_start) return;
    const QString origin = AppOrigin();
    profile_ = MakeProfile(context_->identity, origin);
    page_ = new AppPage(profile_, origin, StartPage(window));
    ApplySettings(page_->settings(), window);

    bridge_ = new PageBridge([this](const QString& text) {
      if (router_) router_->HandleMessage(OriginOf(page_->url()).toStdString(), text.toStdString());
    });
    channel_ = new QWebChannel(page_);
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    if (echo_object_) {
      auto* echo = new PageBridge({}, channel_);
      echo->SetReceiver([echo](const QString& text) { emit echo->message(text); });
      channel_->registerObject(QStringLiteral("echo"), echo);
    }
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    sender_->Attach(bridge_);

    BridgeOptions options;
    options.app_origin = origin.toStdString();
    options.window_label = window.label;
    options.resource_dir = *resource_dir_;
    options.shell_version = qVersion();
    router_ = std::make_unique<BridgeRouter>(
        *context_, std::move(options), *desktop_, registered_, log_, handler_, state_,
        [sender = sender_](std::string text) { sender->Send(std::move(text)); });
    emitter_->Attach(router_.get());
    // A reload starts the page afresh: its listeners went with the old document.
    QObject::connect(page_, &QWebEnginePage::loadStarted, page_, [this] {
      if (router_) router_->ResetPage();
    });

    view_ = new QWebEngineView();
    view_->setPage(page_);
    view_->setObjectName(Text(window.label));
    view_->setWindowTitle(Text(window.title));
    const config::DefaultWindowIcon& icon = context_->default_window_icon;
    if (!icon.rgba.empty()) {
      const QImage image(icon.rgba.data(), static_cast<int>(icon.width),
                         static_cast<int>(icon.height), static_cast<qsizetype>(icon.width * 4),
                         QImage::Format_RGBA8888);
      view_->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }
    ApplyWindowSettings(*view_, window);
    if (window.transparent) page_->setBackgroundColor(Qt::transparent);
    if (qt_desktop_ != nullptr) qt_desktop_->SetWindow(view_);
    if (!window.zoom_hotkeys_enabled) {
      zoom_blocker_ = new ZoomShortcutBlocker(application_.get());
      application_->installEventFilter(zoom_blocker_);
    }

    page_->load(StartPage(window));
    // A script's window.close() closes the window, as closing it by hand does.
    QObject::connect(page_, &QWebEnginePage::windowCloseRequested, view_, &QWidget::close);
    ShowWindow(*view_, window);
  }

  // After the event loop: from here on nothing reaches the toolkit from another thread. The
  // router stays, as do the task runtime and the command handler: calls, tasks, a probe and
  // upgrade threads may still use them, and the process ends without destroying them
  // (RunStartup). So do the web objects: the engine's children end with the process's link.
  // Destroyed without having run (a failed start), the shell still frees them in order.
  void TearDown() {
    if (torn_down_) return;
    torn_down_ = true;
    emitter_->Attach(nullptr);
    sender_->Detach();
  }

  void DeleteWebObjects() {
    // The page before its profile, the web objects before the application.
    delete view_;
    view_ = nullptr;
    delete page_;
    page_ = nullptr;
    delete bridge_;
    bridge_ = nullptr;
    delete profile_;
    profile_ = nullptr;
  }

  std::unique_ptr<Desktop> desktop_;
  QtDesktop* qt_desktop_ = nullptr;
  std::optional<std::filesystem::path> resource_dir_;
  bool echo_object_ = false;
  std::vector<ShellService> registered_;
  std::shared_ptr<LogService> log_;
  std::shared_ptr<AppState> state_;
  CommandHandler handler_;
  std::shared_ptr<RouterEmitter> emitter_;
  std::shared_ptr<PageSender> sender_;
  // Command tasks. Enough threads that a slow task never holds up the polls.
  TaskPool runtime_{std::max<std::size_t>(8, std::thread::hardware_concurrency())};
  std::optional<config::AppContext> context_;

  int argc_ = 1;
  std::vector<char*> argv_ = {program_name_, nullptr};
  static inline char program_name_[] = "Kelvantor-Firmware-Updater";
  std::unique_ptr<QApplication> application_;
  QWebEngineProfile* profile_ = nullptr;
  AppSchemeHandler* scheme_handler_ = nullptr;
  AppPage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  PageBridge* bridge_ = nullptr;
  QWebEngineView* view_ = nullptr;
  ZoomShortcutBlocker* zoom_blocker_ = nullptr;
  std::unique_ptr<BridgeRouter> router_;
  bool torn_down_ = false;
};

}  // namespace

std::unique_ptr<AppShell> MakeQtShell(QtShellOptions options) {
  return std::make_unique<QtShell>(std::move(options));
}

}  // namespace kvu::shell
