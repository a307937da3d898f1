#pragma once
// A private Secret Service for one test binary: a session bus of its own (dbus-daemon)
// and gnome-keyring-daemon on it, unlocked with a test password, with HOME and
// XDG_DATA_HOME in a temporary folder so the machine user's keyring is never touched.
// While it lives, this process's DBUS_SESSION_BUS_ADDRESS points at that bus.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.hpp"

namespace lodera::testing {

class KeyringFixture {
public:
  // Starts both daemons and waits (bounded) until the Secret Service answers on the bus.
  static std::expected<std::unique_ptr<KeyringFixture>, std::string> start();
  // Stops both daemons, restores the environment and forgets the bus connection.
  ~KeyringFixture();
  KeyringFixture(const KeyringFixture&) = delete;
  KeyringFixture& operator=(const KeyringFixture&) = delete;

  const std::string& bus_address() const { return m_bus_address; }
  const std::filesystem::path& root() const { return m_dir.path(); }
  // The environment the daemons run with (for a helper tool such as secret-tool).
  std::vector<std::string> environment() const;
  // Runs a program with that environment, `input` on its standard input; answers its exit
  // status and standard output. Bounded by `timeout_ms`. `overrides` ("NAME=value")
  // replace or add variables of that environment.
  struct Run {
    int status = -1;
    std::string output;
  };
  Run run(const std::vector<std::string>& argv, const std::string& input = {}, int timeout_ms = 10000,
          const std::vector<std::string>& overrides = {}) const;

private:
  KeyringFixture() = default;
  std::expected<void, std::string> launch();

  TempDir m_dir;
  std::string m_bus_address;
  pid_t m_bus_pid = -1;
  pid_t m_keyring_pid = -1;
  std::optional<std::string> m_saved_bus_env;
  bool m_env_set = false;
};

// The fixture shared by every test of one binary, started on first use; nullptr with the
// reason when it could not start.
KeyringFixture* shared_keyring(std::string* why = nullptr);

} // namespace lodera::testing
