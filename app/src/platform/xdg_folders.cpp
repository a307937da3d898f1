/*
 * Resolves known folders from a copy of three environment variables taken at construction, so
 * later changes to the environment have no effect. An absolute XDG value wins, and otherwise a
 * default below HOME is used. Downloads takes one more step: it looks for an entry in
 * user-dirs.dirs inside the resolved configuration folder before falling back to its default.
 */
#include "platform/xdg_folders.hpp"

#include <cstdlib>
#include <fstream>

namespace lodera::platform {

namespace {

constexpr const char* kUnknownPath = "unknown path";

std::map<std::string, std::string> read_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    // An unset variable is left out of the map, and the lookup in resolve then treats it just like
    // an empty one.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" from user-dirs.dirs, with $HOME expanded.
std::optional<std::filesystem::path> user_dir(const std::filesystem::path& config, const std::string& home,
                                              const std::string& key) {
  // A file that cannot be opened gives no lines, so the result is nullopt and the caller uses its
  // default.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line, so commented or indented entries are passed over. The first
    // match settles the result, even when its value is then rejected.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With HOME "/home/user", "$HOME/Downloads" loses its first five characters and becomes
    // "/home/user/Downloads".
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

} // namespace

XdgKnownFolders::XdgKnownFolders() : m_env(read_env()) {}
XdgKnownFolders::XdgKnownFolders(std::map<std::string, std::string> env) : m_env(std::move(env)) {}

std::expected<std::filesystem::path, std::string> XdgKnownFolders::resolve(KnownFolder folder) const {
  auto get = [&](const char* name) -> std::string {
    auto it = m_env.find(name);
    return it == m_env.end() ? std::string() : it->second;
  };
  std::string home = get("HOME");
  bool home_ok = !home.empty() && home.front() == '/';
  // Relative XDG values are invalid by the base-directory rules and are ignored.
  auto xdg = [&](const char* name, const char* fallback) -> std::expected<std::filesystem::path, std::string> {
    std::string value = get(name);
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    // HOME matters only for the fallback: an absolute XDG value is returned above even when HOME
    // is missing or relative.
    if (!home_ok) return std::unexpected(std::string(kUnknownPath));
    return std::filesystem::path(home) / fallback;
  };
  switch (folder) {
  case KnownFolder::RoamingAppData: return xdg("XDG_CONFIG_HOME", ".config");
  case KnownFolder::LocalAppData: return xdg("XDG_DATA_HOME", ".local/share");
  case KnownFolder::Home:
    if (!home_ok) return std::unexpected(std::string(kUnknownPath));
    return std::filesystem::path(home);
  case KnownFolder::Downloads: {
    // Stricter than the configuration lookup: HOME is required here even if XDG_CONFIG_HOME is
    // absolute, as both the $HOME expansion and the default build on it.
    if (!home_ok) return std::unexpected(std::string(kUnknownPath));
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    if (config) {
      if (auto dir = user_dir(*config, home, "XDG_DOWNLOAD_DIR")) return *dir;
    }
    return std::filesystem::path(home) / "Downloads";
  }
  }
  // Reached only by a value that matches none of the cases.
  return std::unexpected(std::string(kUnknownPath));
}

} // namespace lodera::platform
