#pragma once
// The small interfaces through which the core reaches the platform. The shell hands
// the Linux implementations over at start; tests replace them with fakes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/build_info.hpp"

namespace lodera {

enum class KnownFolder { RoamingAppData, LocalAppData, Downloads, Home };

class KnownFolders {
public:
  virtual ~KnownFolders() = default;
  // The folder's absolute path, or the error text "unknown path" when it cannot be resolved.
  virtual std::expected<std::filesystem::path, std::string> resolve(KnownFolder folder) const = 0;
};

inline constexpr std::string_view kAppIdentifier = build_info::kAppIdentifier;

// The roaming/local folders joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_config_dir(const KnownFolders& folders);
std::expected<std::filesystem::path, std::string> app_local_data_dir(const KnownFolders& folders);

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // The secret, std::nullopt when there is no entry, or a failure text (never the secret).
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
  // true when an entry was deleted, false when there was none.
  virtual std::expected<bool, std::string> remove(std::string_view service, std::string_view account) = 0;
};

class Opener {
public:
  virtual ~Opener() = default;
  // Opens a file or a folder with its default application; a failure text otherwise.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens an address in the default browser.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

class Notifier {
public:
  virtual ~Notifier() = default;
  // Shows a desktop notification; a failure text when the system refuses it.
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

} // namespace lodera
