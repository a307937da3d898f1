#pragma once
// The credential-store entry of a space: service "com.lodera.desktop", account = the
// space key, secret = the access token. Never logged, never cached.

#include <optional>
#include <string>
#include <string_view>

#include "core/build_info.hpp"
#include "core/error.hpp"
#include "core/ports.hpp"

namespace lodera::auth {

inline constexpr std::string_view kCredentialService = build_info::kAppIdentifier;
// Limits checked before the store is called, whatever the platform: the account in bytes,
// the token in bytes of its UTF-16 form.
inline constexpr std::size_t kMaxAccountBytes = 513;
inline constexpr std::size_t kMaxTokenUtf16Bytes = 2560;

inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

// A failure of the store, with the store's own text. `no_entry` sets a missing entry
// apart from every other failure.
struct StoreFailure {
  bool no_entry = false;
  std::string text;
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

class CredentialEntry {
public:
  const std::string& service() const { return m_service; }
  const std::string& account() const { return m_account; }

  // The token, or a failure (no_entry when there is none).
  StoreResult<std::string> read() const;
  // Creates the entry or replaces its token; a failed write leaves what was there.
  StoreResult<void> write(std::string_view token) const;
  // Removes the entry (no_entry when there was none).
  StoreResult<void> remove() const;

private:
  friend StoreResult<CredentialEntry> credential_entry(CredentialStore& store, std::string_view account);
  CredentialEntry(CredentialStore& store, std::string account)
      : m_store(&store), m_service(kCredentialService), m_account(std::move(account)) {}

  CredentialStore* m_store;
  std::string m_service;
  std::string m_account;
};

// The entry for this account; fails only when the account breaks its length limit.
// Does not touch the store.
StoreResult<CredentialEntry> credential_entry(CredentialStore& store, std::string_view account);

// The stored token, std::nullopt when there is none, or `Keychain` with the store's text.
Result<std::optional<std::string>> read_token(CredentialStore& store, std::string_view account);

// `Keychain` carrying the failure's text unchanged.
AppError keychain_error(const StoreFailure& failure);

// Number of UTF-16 code units the UTF-8 text takes (invalid bytes count one each).
std::size_t utf16_units(std::string_view text);

// Overwrites a buffer that held a secret.
void wipe(std::string& secret);

} // namespace lodera::auth
