#include "shell/application.hpp"

#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWebEngineView>
#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "files/download.hpp"
#include "platform/inotify_watcher.hpp"
#include "platform/notifier_libnotify.hpp"
#include "platform/opener_xdg.hpp"
#include "platform/secret_store.hpp"
#include "platform/xdg_folders.hpp"
#include "shell/bridge_script.hpp"
#include "shell/process.hpp"
#include "update/release.hpp"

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

Builder& Builder::dialogs(std::unique_ptr<DialogProvider> provider) {
  m_dialogs = std::move(provider);
  return *this;
}
Builder& Builder::before_restart(std::function<void(AppHandle&)> step) {
  m_before_restart = std::move(step);
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(appconfig::Context context) {
  std::unique_ptr<Application> app(new Application());
  // Read now: an update may replace the file under this name before a restart.
  app->m_executable = current_executable_path();
  if (!app->m_executable.empty()) app->m_restart_program = update::running_build(app->m_executable).program.string();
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
    case Component::Opener: ports.opener = std::make_unique<platform::XdgOpener>(); break;
    case Component::Dialog:
      // The folder dialog is one of the shell's own commands, opened to the page by its grants.
      break;
    case Component::Notification: ports.notifier = std::make_unique<platform::LibnotifyNotifier>(); break;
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
  app->m_before_restart = std::move(m_before_restart);
  if (m_dialogs) {
    app->m_dialogs = std::move(m_dialogs);
  } else {
    auto qt_dialogs = std::make_unique<QtDialogProvider>();
    app->m_qt_dialogs = qt_dialogs.get();
    app->m_dialogs = std::move(qt_dialogs);
  }
  if (m_tray_available)
    app->m_tray_available = std::move(m_tray_available);
  else
    app->m_tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  return app;
}

Application::~Application() {
  // Posts stop and the work ends before anything it reaches goes (the window, the
  // components, the shell's handle).
  if (m_app) {
    m_app->close_posts();
    m_app->stop_work();
  }
  m_quit_signals.reset();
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
  if (m_qt_dialogs) m_qt_dialogs->set_parent(m_window);
  m_components = std::make_unique<ShellComponents>(ComponentServices{
      m_app.get(), &m_context, m_dialogs.get(), &m_resources, [this] { return request_restart(); }, m_executable,
      [this](std::uint64_t id) { return m_bridge ? m_bridge->channel(id) : ChannelSend([](std::string) {}); }});

  // The one window and its one web view share the label.
  ShellCommandHandler shell_commands = [this](std::string_view key, std::string_view args,
                                              const std::vector<appconfig::PermissionGrant>&,
                                              const ShellReply& reply) { return m_components->run(key, args, reply); };
  m_bridge = new Bridge(*m_app, m_invoke, page_access_check(m_context.access, m_access_mutex, page, config->label),
                        std::move(shell_commands), m_window);
  attach_bridge(*page, *m_bridge);

  m_app->attach(m_window, m_bridge);
  QString url = QString::fromStdString(fmt::format("{}/{}", appconfig::kPageOrigin, config->url));
  page->load(QUrl(url));
  if (config->visible) m_window->show();
  return {};
}

std::expected<void, std::string> Application::start_now() {
  if (auto window = create_main_window(); !window) return window;
  watch_quit_signals();
  if (m_setup) return m_setup(*m_app);
  return {};
}

void Application::start_when_ready() {
  QTimer::singleShot(0, [this] {
    const appconfig::WindowConfig* config = m_context.config.window("main");
    if (!config) fatal("erreur au lancement de Lodera : fenêtre `main` absente");
    if (auto window = create_main_window(); !window)
      fatal(fmt::format("erreur au lancement de Lodera : {}", window.error()));
    watch_quit_signals();
    if (m_setup) {
      if (auto done = m_setup(*m_app); !done) fatal(fmt::format("échec de la mise en route : {}", done.error()));
    }
  });
}

void Application::watch_quit_signals() {
  // The session ending (TERM, HUP) quits as the tray's "Quitter" does.
  m_quit_signals = std::make_unique<QuitSignals>([this] { m_app->exit(0); });
}

std::expected<void, std::string> Application::request_restart() {
  if (m_restart_program.empty()) return std::unexpected(std::string("the program's executable is unknown"));
  m_restart_requested = true;
  QCoreApplication::exit(0);
  return {};
}

void Application::restart() {
  tear_down_for_restart();
  std::string why = exec_program(m_restart_program);
  std::fprintf(stderr, "redémarrage de Lodera impossible : %s\n", why.c_str());
  std::_Exit(1);
}

void Application::tear_down_for_restart() {
  // Transfers and the sync still run until the new program replaces this one: from here
  // they post nothing to the window or to Qt, which go next.
  m_app->close_posts();
  files::discard_live_part_files();
  m_quit_signals.reset();
  // Qt first: the page, its engine processes and the tray icon go with it.
  m_app->tray().remove();
  delete m_window;
  m_window = nullptr;
  m_bridge = nullptr;
  delete m_profile;
  m_profile = nullptr;
  m_qt.reset();
  if (m_before_restart) m_before_restart(*m_app);
}

void Application::run() {
  int code = QApplication::exec();
  if (m_restart_requested) restart();
  std::_Exit(code);
}

} // namespace lodera::shell
