#pragma once
// A real WebDAV server for tests: Apache httpd with mod_dav on 127.0.0.1 and a free
// port, from a config generated into a temporary folder (never the system's sites),
// Basic auth from a generated password file, workers running as www-data.
//
//   auto dav = ApacheDav::start();           // ASSERT_TRUE(dav) << dav.error();
//   auto client = build_dav_client((*dav)->base_url(), (*dav)->user(), (*dav)->password());
//   (*dav)->put_file("Zone/a.txt", "hello");  // seed content behind the server's back
//
// The server is stopped (and waited for) when the object is destroyed.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lodera::testing {

class ApacheDav {
public:
  // The zone that refuses writes (403) and announces no PUT; every other folder at the
  // root announces PUT and accepts writes, as the service does. Create it with make_dir.
  static constexpr std::string_view kReadOnlyZone = "LectureSeule";

  struct Options {
    std::string user = "alice";
    std::string password = "s3cret-token";
  };

  // Starts the server and waits until it accepts connections (bounded). The error is a
  // readable text, with the tail of Apache's error log when it failed to start.
  static std::expected<std::unique_ptr<ApacheDav>, std::string> start(Options options);
  static std::expected<std::unique_ptr<ApacheDav>, std::string> start() { return start(Options{}); }
  ~ApacheDav();
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  int port() const { return m_port; }
  const std::string& user() const { return m_user; }
  const std::string& password() const { return m_password; }
  // The folder the server serves as "/".
  const std::filesystem::path& root() const { return m_root; }
  // The folder holding the config and logs.
  const std::filesystem::path& dir() const { return m_dir; }

  // Writes a file under root() (parents created), owned by the server's user so the
  // server can replace, move and delete it.
  void put_file(std::string_view relative, std::string_view content) const;
  void make_dir(std::string_view relative) const;

  // Stops the server now (also done by the destructor).
  void stop();

private:
  ApacheDav() = default;
  std::string try_launch();
  void give_to_server(const std::filesystem::path& path) const;

  std::filesystem::path m_dir;
  std::filesystem::path m_root;
  std::string m_user;
  std::string m_password;
  int m_port = 0;
  pid_t m_pid = -1;
};

} // namespace lodera::testing
