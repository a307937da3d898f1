/*
 * Runs an Apache server with its own configuration, for tests to talk to over loopback. start()
 * lays out a temporary folder and writes the password file, then calls try_launch() until one
 * attempt gives back an empty string, which stands for success. Each launch takes a new port,
 * fills in the configuration template, spawns the server and polls until it listens or exits.
 * make_dir() and put_file() write straight into the served folder, without a request to the
 * server, and hand the result to the server's user through give_to_server(). The object owns both
 * the process and the folder, and its destructor ends them in that order.
 */
#include "apache_dav.hpp"

#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace lodera::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kApacheBinary = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr const char* kServerUser = "www-data";

// Returns 0 on failure. The port is released again before Apache binds it, so another process can
// take it in between; that is one reason start() makes several attempts.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, and getsockname() then reads back which
  // one it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Apache's "{SHA}" form: cheap to check, so the server is never the bottleneck.
std::string sha1_password_entry(const std::string& user, const std::string& password) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  // Base64 turns every 3 bytes, the last group padded, into 4 characters: 20 digest bytes make 7
  // groups, so 28 characters plus the terminating NUL that EVP_EncodeBlock writes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
}

// Keeps the last `max` bytes: of a 5000-byte log, those from offset 3000 on. A file that can't be
// opened gives an empty string, so an error text can be put together even if Apache wrote no log.
std::string tail_of(const fs::path& file, std::size_t max = 2000) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  return text.size() > max ? text.substr(text.size() - max) : text;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void replace_all(std::string& text, std::string_view name, std::string_view value) {
  // The search goes on after the inserted value, so a value that contains the placeholder is not
  // expanded again. `name` must not be empty, or the loop would never end.
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
}

void write_text(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

std::expected<std::unique_ptr<ApacheDav>, std::string> ApacheDav::start(Options options) {
  if (::access(kApacheBinary, X_OK) != 0) return std::unexpected(std::string("apache2 is not installed"));
  std::unique_ptr<ApacheDav> dav(new ApacheDav());
  dav->m_user = options.user;
  dav->m_password = options.password;

  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards. It creates the
  // folder with mode 0700, which is why the mode is widened below.
  std::string pattern = (fs::temp_directory_path() / "lodera-dav-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp failed"));
  dav->m_dir = pattern;
  dav->m_root = dav->m_dir / "dav";
  std::error_code ec;
  for (const char* sub : {"dav", "run", "logs", "lock"}) fs::create_directories(dav->m_dir / sub, ec);
  // The workers run as www-data and must reach the served folder and the password file.
  ::chmod(dav->m_dir.c_str(), 0755);
  dav->give_to_server(dav->m_root);
  dav->give_to_server(dav->m_dir / "lock");
  dav->give_to_server(dav->m_dir / "run");
  write_text(dav->m_dir / "htpasswd", sha1_password_entry(dav->m_user, dav->m_password));
  ::chmod((dav->m_dir / "htpasswd").c_str(), 0644);

  std::string last_error;
  // Every attempt picks a port and rewrites httpd.conf, so a port lost to another process costs
  // one attempt only. The caller gets the error of the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    last_error = dav->try_launch();
    if (last_error.empty()) return dav;
  }
  return std::unexpected(last_error);
}

std::string ApacheDav::try_launch() {
  m_port = free_loopback_port();
  if (m_port == 0) return "no free port";
  const std::string d = m_dir.string();
  std::string conf = read_text(fs::path(LODERA_SOURCE_DIR) / "tests/support/apache-dav.conf.in");
  if (conf.empty()) return "the Apache configuration template is missing";
  for (const auto& [name, value] : {std::pair<std::string_view, std::string>{"@DIR@", d},
                                    {"@PORT@", std::to_string(m_port)},
                                    {"@MODULES@", kModules},
                                    {"@USER@", kServerUser},
                                    {"@GROUP@", kServerUser},
                                    {"@ROOT@", m_root.string()},
                                    {"@READ_ONLY_ZONE@", std::string(kReadOnlyZone)}})
    replace_all(conf, name, value);
  write_text(m_dir / "httpd.conf", conf);

  const std::string conf_path = (m_dir / "httpd.conf").string();
  const std::string out_path = (m_dir / "logs" / "stdout.log").string();
  // If the log can't be opened, `out` is -1 and spawn_child() uses /dev/null instead. O_CLOEXEC
  // closes this descriptor at exec, while its copies on 1 and 2 stay open.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The server must not outlive a test that crashes.
  pid_t pid = spawn_child({kApacheBinary, "-f", conf_path, "-D", "FOREGROUND"}, {.stdout_fd = out, .stderr_fd = out});
  if (out >= 0) ::close(out);
  if (pid < 0) return "fork failed";
  // With FOREGROUND Apache does not detach, so this pid is the server's main process, the one to
  // watch below and to signal in stop().
  m_pid = pid;

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an early exit first reports a bad configuration at once instead of after 15
    // seconds. This waitpid also reaps the process, so m_pid is reset to keep stop() from
    // signalling a pid that may since belong to another process.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return "apache2 exited at start: " + tail_of(m_dir / "logs" / "error.log") + tail_of(out_path);
    }
    if (accepts_connections(m_port)) return {};
    std::this_thread::sleep_for(20ms);
  }
  // The silent server is ended before the error is returned, as the next attempt overwrites m_pid
  // and the configuration.
  stop();
  return "apache2 did not start listening in time";
}

ApacheDav::~ApacheDav() {
  // The server goes first, since it still writes logs and lock files into the folder removed next.
  stop();
  std::error_code ec;
  fs::remove_all(m_dir, ec);
}

// stop_child() sets m_pid to -1, so a second call, such as the destructor's after an explicit
// stop, does nothing.
void ApacheDav::stop() { stop_child(m_pid, std::chrono::seconds(10)); }

std::string ApacheDav::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void ApacheDav::give_to_server(const fs::path& path) const {
  // Only root may give files away. Under another user the ownership stays as it is.
  if (::geteuid() != 0) return;
  if (const passwd* pw = ::getpwnam(kServerUser)) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

void ApacheDav::make_dir(std::string_view relative) const {
  // relative_path() drops a leading "/": joining m_root with "/Zone" directly would give "/Zone"
  // itself, outside the served folder.
  fs::path target = m_root / fs::path(std::string(relative)).relative_path();
  std::error_code ec;
  fs::create_directories(target, ec);
  // Walks up from the new folder, so for "a/b" both "b" and "a" change owner. It stops at m_root,
  // which start() has already handed over.
  for (fs::path p = target; p != m_root && p.has_relative_path(); p = p.parent_path()) give_to_server(p);
}

void ApacheDav::put_file(std::string_view relative, std::string_view content) const {
  fs::path target = m_root / fs::path(std::string(relative)).relative_path();
  // A file directly under the root needs no folder; for "Zone/a.txt", make_dir() receives "Zone".
  if (target.parent_path() != m_root) make_dir(fs::relative(target.parent_path(), m_root).string());
  write_text(target, content);
  give_to_server(target);
}

} // namespace lodera::testing
