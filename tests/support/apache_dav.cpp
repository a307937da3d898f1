#include "apache_dav.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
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

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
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
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
}

std::string tail_of(const fs::path& file, std::size_t max = 2000) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  return text.size() > max ? text.substr(text.size() - max) : text;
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
  std::ostringstream conf;
  conf << "ServerRoot \"" << d << "\"\n"
       << "ServerName 127.0.0.1\n"
       << "Listen 127.0.0.1:" << m_port << "\n"
       << "PidFile \"" << d << "/run/httpd.pid\"\n"
       << "DefaultRuntimeDir \"" << d << "/run\"\n"
       << "Mutex file:" << d << "/run default\n"
       << "ErrorLog \"" << d << "/logs/error.log\"\n"
       << "LogLevel warn\n";
  for (const char* mod : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "dav",
                          "dav_fs", "headers"})
    conf << "LoadModule " << mod << "_module " << kModules << "/mod_" << mod << ".so\n";
  conf << "User " << kServerUser << "\nGroup " << kServerUser << "\n"
       << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
       << "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\nTimeout 60\n"
       << "DavLockDB \"" << d << "/lock/DavLock\"\n"
       << "DocumentRoot \"" << m_root.string() << "\"\n"
       << "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n"
       << "<Directory \"" << m_root.string() << "\">\n"
       << "  Dav On\n  Options None\n  AllowOverride None\n"
       << "  AuthType Basic\n  AuthName \"vault\"\n"
       << "  AuthUserFile \"" << d << "/htpasswd\"\n"
       << "  Require valid-user\n"
       // The service announces PUT on the zones a user may write.
       << "  Header merge Allow \"PUT\"\n</Directory>\n"
       // One read-only zone: reads pass, every write answers 403 and no PUT is announced.
       << "<Directory \"" << (m_root / kReadOnlyZone).string() << "\">\n"
       << "  AuthzSendForbiddenOnFailure On\n"
       << "  <RequireAll>\n    Require valid-user\n    Require method GET HEAD OPTIONS PROPFIND\n  </RequireAll>\n"
       << "  Header edit Allow \",\\s*PUT$\" \"\"\n"
       << "</Directory>\n";
  write_text(m_dir / "httpd.conf", conf.str());

  const std::string conf_path = (m_dir / "httpd.conf").string();
  const std::string out_path = (m_dir / "logs" / "stdout.log").string();
  std::vector<std::string> args = {kApacheBinary, "-f", conf_path, "-D", "FOREGROUND"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(kApacheBinary, argv.data());
    ::_exit(127);
  }
  m_pid = pid;

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return "apache2 exited at start: " + tail_of(m_dir / "logs" / "error.log") + tail_of(out_path);
    }
    if (accepts_connections(m_port)) return {};
    std::this_thread::sleep_for(20ms);
  }
  stop();
  return "apache2 did not start listening in time";
}

ApacheDav::~ApacheDav() {
  stop();
  std::error_code ec;
  fs::remove_all(m_dir, ec);
}

void ApacheDav::stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

std::string ApacheDav::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void ApacheDav::give_to_server(const fs::path& path) const {
  if (::geteuid() != 0) return;
  if (const passwd* pw = ::getpwnam(kServerUser)) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

void ApacheDav::make_dir(std::string_view relative) const {
  fs::path target = m_root / fs::path(std::string(relative)).relative_path();
  std::error_code ec;
  fs::create_directories(target, ec);
  for (fs::path p = target; p != m_root && p.has_relative_path(); p = p.parent_path()) give_to_server(p);
}

void ApacheDav::put_file(std::string_view relative, std::string_view content) const {
  fs::path target = m_root / fs::path(std::string(relative)).relative_path();
  if (target.parent_path() != m_root) make_dir(fs::relative(target.parent_path(), m_root).string());
  write_text(target, content);
  give_to_server(target);
}

} // namespace lodera::testing
