#include "shell/application.hpp"

#include <cstdlib>

#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/fatal.hpp"
#include "platform/inotify_watcher.hpp"
#include "platform/notifier_libnotify.hpp"
#include "platform/opener_xdg.hpp"
#include "platform/secret_store.hpp"
#include "platform/xdg_folders.hpp"
#include "shell/bridge_script.hpp"

namespace lodera::shell {

Builder& Builder::component(Component component) {
  m_components.push_back(component);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}
Builder& Builder::on_window_event(MainWindow::EventHandler handler) {
  m_window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_invoke = std::move(handler);
  return *this;
}
Builder& Builder::tray_availability(std::function<bool()> available) {
  m_tray_available = std::move(available);
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(appconfig::Context context) {
  std::unique_ptr<Application> app(new Application());
  Ports ports;
  ports.folders = std::make_unique<platform::XdgKnownFolders>();
  ports.credentials = std::make_unique<platform::SecretServiceStore>();
  ports.watch_backend = std::make_unique<platform::InotifyBackend>();
  for (Component component : m_components) {
    switch (component) {
    case Component::Log: {
      auto local = app_local_data_dir(*ports.folders);
      if (!local) return std::unexpected(local.error());
      if (auto started = log::init(*local / "logs"); !started) return std::unexpected(started.error().message());
      break;
    }
    case Component::Opener:
      ports.opener = std::make_unique<platform::XdgOpener>();
      break;
    case Component::Dialog:
      // The folder dialog is one of the shell's own commands, opened to the page by its grants.
      break;
    case Component::Notification:
      ports.notifier = std::make_unique<platform::LibnotifyNotifier>();
      break;
    }
  }
  if (!ports.opener) ports.opener = std::make_unique<platform::XdgOpener>();
  if (!ports.notifier) ports.notifier = std::make_unique<NoNotifier>();

  // The scheme must be known before the Qt application exists; a host that made its own
  // application registered it first.
  if (!QCoreApplication::instance()) {
    register_page_scheme();
    app->m_qt = std::make_unique<QApplication>(app->m_argc, app->m_argv);
  }
  // The program lives on in the tray after its window is closed (hidden).
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QString::fromStdString(context.package.name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(context.package.version.to_string()));

  app->m_context = std::move(context);
  app->m_app = std::make_unique<ShellApp>(std::move(ports));
  app->m_setup = std::move(m_setup);
  app->m_window_event = std::move(m_window_event);
  app->m_invoke = std::move(m_invoke);
  if (m_tray_available)
    app->m_tray_available = std::move(m_tray_available);
  else
    app->m_tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  return app;
}

Application::~Application() {
  delete m_window;
  // The profile must outlive its pages.
  delete m_profile;
}

std::expected<void, std::string> Application::create_main_window() {
  const appconfig::WindowConfig* config = m_context.config.window("main");
  if (!config) return std::unexpected(std::string("window `main` is not configured"));
  if (!m_context.assets) return std::unexpected(std::string("no page assets"));

  // The page keeps nothing between runs, so its web profile lives in memory only.
  m_profile = new QWebEngineProfile();
  std::string policy = m_context.config.app.security.csp.value_or("");
  m_scheme = new AssetSchemeHandler(*m_context.assets, policy, m_profile);
  m_profile->installUrlSchemeHandler(QByteArray(appconfig::kPageScheme.data(), appconfig::kPageScheme.size()),
                                     m_scheme);

  m_window = new MainWindow(*config, m_profile, m_window_event, m_tray_available);
  if (m_context.default_window_icon) {
    const appconfig::Image& icon = *m_context.default_window_icon;
    QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                 static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888);
    m_window->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }

  OwnOriginPage* page = m_window->page();
  // The shell's own commands stay closed until the window's grants are in place.
  m_bridge = new Bridge(
      *m_app, m_invoke, [page] { return is_own_origin(page->url()); }, {}, m_window);
  m_channel = new QWebChannel(m_window);
  m_channel->registerObject(QStringLiteral("lodera"), m_bridge);
  page->setWebChannel(m_channel);

  QWebEngineScript bridge_script;
  bridge_script.setName(QStringLiteral("lodera-bridge"));
  bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge_script.setWorldId(QWebEngineScript::MainWorld);
  bridge_script.setRunsOnSubFrames(false);
  bridge_script.setSourceCode(bridge_injection_script());
  page->scripts().insert(bridge_script);

  // A new document starts with no listeners and owes nothing to the former one.
  Bridge* bridge = m_bridge;
  QObject::connect(page, &QWebEnginePage::loadStarted, bridge, [bridge] { bridge->new_document(); });

  m_app->attach(m_window, m_bridge);
  QString url = QString::fromStdString(fmt::format("{}/{}", appconfig::kPageOrigin, config->url));
  page->load(QUrl(url));
  if (config->visible) m_window->show();
  return {};
}

std::expected<void, std::string> Application::start_now() {
  if (auto window = create_main_window(); !window) return window;
  if (m_setup) return m_setup(*m_app);
  return {};
}

void Application::start_when_ready() {
  QTimer::singleShot(0, [this] {
    const appconfig::WindowConfig* config = m_context.config.window("main");
    if (!config) fatal("erreur au lancement de Lodera : fenêtre `main` absente");
    if (auto window = create_main_window(); !window)
      fatal(fmt::format("erreur au lancement de Lodera : {}", window.error()));
    if (m_setup) {
      if (auto done = m_setup(*m_app); !done) fatal(fmt::format("échec de la mise en route : {}", done.error()));
    }
  });
}

void Application::run() {
  int code = QApplication::exec();
  std::_Exit(code);
}

} // namespace lodera::shell
