/*
 * Runs a private D-Bus session bus and a gnome-keyring daemon on it, both keeping their files
 * under the fixture's own folder. Launching goes in a fixed order: the bus, the keyring that needs
 * its address, then this process's DBUS_SESSION_BUS_ADDRESS, so that code in the process finds the
 * private bus as well. The destructor stops the daemons and puts the variable back. Programs can
 * be run in the same environment with their output captured, and one instance can be shared by the
 * whole process.
 */
#include "keyring_fixture.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>

#include "child_process.hpp"

#include "platform/secret_store.hpp"

namespace lodera::testing {

namespace {

constexpr const char* kTestPassword = "lodera-test-keyring";
using Clock = std::chrono::steady_clock;

// The daemons and the programs run under the fixture get its environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd) {
  return spawn_child(argv, {.env = env, .stdin_fd = in_fd, .stdout_fd = out_fd});
}

std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) { return wait_child(pid, timeout); }

void stop(pid_t& pid) { stop_child(pid); }

// Asks the bus itself whether the Secret Service name has an owner, a question that does not start
// the service. The connection is private to this call, and a failure to connect or to get an
// answer counts as "not yet", which suits the polling in launch().
bool secrets_owned(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    // The "b" format stores a gboolean, which is an int; a C++ bool here would be written past its
    // end.
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

} // namespace

// Built from nothing rather than copied from this process, so the user's own settings do not reach
// the children. The bus address is added only once launch() has set it, so dbus-daemon starts
// without one.
std::vector<std::string> KeyringFixture::environment() const {
  auto root = m_dir.path();
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
  };
  if (!m_bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus_address);
  return env;
}

std::expected<std::unique_ptr<KeyringFixture>, std::string> KeyringFixture::start() {
  std::unique_ptr<KeyringFixture> fixture(new KeyringFixture());
  auto launched = fixture->launch();
  // Returning destroys the fixture, whose destructor stops whichever daemon had already started.
  if (!launched) return std::unexpected(launched.error());
  return fixture;
}

std::expected<void, std::string> KeyringFixture::launch() {
  auto root = m_dir.path();
  // These are the folders environment() points to. `run` becomes XDG_RUNTIME_DIR, which must be
  // open to its owner only, hence the 0700 below.
  for (const char* name : {"home", "data", "config", "run"}) {
    std::filesystem::create_directories(root / name);
  }
  ::chmod((root / "run").c_str(), 0700);

  auto socket = root / "bus";
  std::string address = "unix:path=" + socket.string();
  m_bus_pid =
      spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, environment(), -1, -1);
  if (m_bus_pid < 0) return std::unexpected(std::string("dbus-daemon could not be started"));
  // One deadline covers both waits: if the socket takes 3 seconds to appear, 7 are left for the
  // Secret Service.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket)) {
    if (Clock::now() >= deadline) return std::unexpected(std::string("dbus-daemon did not open its socket"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set before the keyring is spawned, since environment() hands it the address from this member.
  m_bus_address = address;

  int password_pipe[2];
  // Close-on-exec keeps the write end out of the daemon; with its own copy open, it would never
  // see end of file on its input.
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  m_keyring_pid = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment(),
                        password_pipe[0], -1);
  ::close(password_pipe[0]);
  // With --unlock the daemon reads the password from its standard input up to end of file, so the
  // write end has to be closed after the write.
  std::string password = kTestPassword;
  [[maybe_unused]] auto written = ::write(password_pipe[1], password.data(), password.size());
  ::close(password_pipe[1]);
  if (m_keyring_pid < 0) return std::unexpected(std::string("gnome-keyring-daemon could not be started"));

  while (!secrets_owned(m_bus_address)) {
    if (Clock::now() >= deadline) return std::unexpected(std::string("the Secret Service did not appear on the bus"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Copied at once, because the setenv below may invalidate the pointer. Staying empty records
  // that the variable was unset, which the destructor restores as such.
  if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_saved_bus_env = saved;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);
  m_env_set = true;
  // Comes after the setenv, so a connection opened from here on finds the private bus.
  platform::reset_secret_service_connection();
  return {};
}

KeyringFixture::~KeyringFixture() {
  // Done while the bus still runs; the keyring then stops before the bus it is connected to.
  platform::reset_secret_service_connection();
  stop(m_keyring_pid);
  stop(m_bus_pid);
  // A launch that failed early never changed the variable, so there is nothing to restore.
  if (!m_env_set) return;
  if (m_saved_bus_env) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_saved_bus_env->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Feeds `input` to the program and collects its standard output until end of file or the time-out.
// Output read before a time-out is kept; `status` is set only if the program exits by itself.
KeyringFixture::Run KeyringFixture::run(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
                                        const std::vector<std::string>& overrides) const {
  Run result;
  auto env = environment();
  for (const auto& entry : overrides) {
    // Keeps the '=' in the name: "HOME=/x" gives "HOME=", which replaces that entry and spares one
    // such as "HOMEPAGE=...".
    auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& existing) { return existing.starts_with(name); });
    env.push_back(entry);
  }
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  // The child's ends are closed here right afterwards; with out_pipe[1] still open in this
  // process, the read loop would never see end of file.
  pid_t pid = spawn(argv, env, in_pipe[0], out_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (pid > 0 && !input.empty()) {
    [[maybe_unused]] auto written = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (pid > 0) {
    // Recomputed each round, so the time-out bounds the whole loop: of 5000 ms, output arriving
    // after 3000 leaves 2000 for the next poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{out_pipe[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    auto got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  if (pid > 0) {
    // The output pipe is already closed, so a program still writing gets an error instead of
    // blocking. After two more seconds it is killed, then waited for again so that it is reaped.
    auto status = wait_for(pid, std::chrono::milliseconds(2000));
    if (!status) {
      ::kill(pid, SIGKILL);
      wait_for(pid, std::chrono::seconds(5));
    } else if (WIFEXITED(*status)) {
      // Not reached for a program ended by a signal, which leaves `status` at its initial value.
      result.status = WEXITSTATUS(*status);
    }
  }
  return result;
}

// The first call starts the fixture and concurrent callers wait for it. A failed start is not
// retried: later calls return null too, with the same text in `why` if given. The static keeps
// ownership, so callers must not delete the pointer.
KeyringFixture* shared_keyring(std::string* why) {
  // Lives until the process exits; static destruction stops the daemons.
  static std::once_flag once;
  static std::unique_ptr<KeyringFixture> fixture;
  static std::string failure;
  std::call_once(once, [] {
    auto started = KeyringFixture::start();
    if (started) {
      fixture = std::move(*started);
    } else {
      failure = started.error();
    }
  });
  if (!fixture && why) *why = failure;
  return fixture.get();
}

} // namespace lodera::testing
