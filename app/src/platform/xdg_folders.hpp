#pragma once
// The user's known folders on Linux, from the XDG base-directory and user-dirs rules.

#include <map>
#include <string>

#include "core/ports.hpp"

namespace lodera::platform {

class XdgKnownFolders final : public KnownFolders {
public:
  // Reads the environment once; `env` replaces it in tests.
  XdgKnownFolders();
  explicit XdgKnownFolders(std::map<std::string, std::string> env);
  std::expected<std::filesystem::path, std::string> resolve(KnownFolder folder) const override;

private:
  std::map<std::string, std::string> m_env;
};

} // namespace lodera::platform
