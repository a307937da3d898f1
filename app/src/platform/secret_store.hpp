#pragma once
// The credential store on Linux: items of the Secret Service (over D-Bus, through
// libsecret), one per service and account. There is no other backend: without a
// Secret Service every operation fails, and no secret is ever written to a file here.

#include "core/ports.hpp"

namespace lodera::platform {

// Items carry the schema "com.lodera.desktop" and the attributes `service` and `account`;
// their label is "{account}.{service}". Lookups match the two attributes only, so an item
// stored by another tool under the same pair is the same entry.
class SecretServiceStore final : public CredentialStore {
public:
  // No entry: std::nullopt. A stored value that is not UTF-8 text is a failure, and so is
  // an entry in a keyring that stays locked (the service may ask the user to unlock it).
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override;
  // Creates the item or replaces the secret of the existing one.
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
  // false when there was no item to delete; a locked item is a failure.
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override;
};

// Drops the process's connection to the Secret Service, so that the next operation
// connects again (for instance after the session bus changed).
void reset_secret_service_connection();

} // namespace lodera::platform
