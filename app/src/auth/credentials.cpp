/*
 * Reads, writes and removes one account's access token through a CredentialStore, turning the
 * store's results into StoreFailure values that tell a missing entry from a real failure.
 * credential_entry checks the account length and builds the entry, which keeps a pointer to the
 * store, so the store must outlive it. read_token combines opening and reading, and reports a
 * missing entry as an empty success.
 */
#include "auth/credentials.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace lodera::auth {

namespace {

StoreFailure too_long(std::string_view attribute, std::size_t limit) {
  return StoreFailure{false, fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

StoreFailure platform_failure(std::string text) { return StoreFailure{false, std::move(text)}; }

StoreFailure no_entry() { return StoreFailure{true, std::string(kNoEntryText)}; }

} // namespace

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue; // continuation byte
    // A two-byte "é" counts 1 and a four-byte emoji counts 2.
    units += byte >= 0xF0 ? 2 : 1;       // four-byte sequences need a surrogate pair
  }
  return units;
}

void wipe(std::string& secret) {
  // Overwriting comes before clear(), which would set size() to 0 and leave nothing to overwrite.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

StoreResult<CredentialEntry> credential_entry(CredentialStore& store, std::string_view account) {
  if (account.size() > kMaxAccountBytes) return std::unexpected(too_long("user", kMaxAccountBytes));
  return CredentialEntry(store, std::string(account));
}

StoreResult<std::string> CredentialEntry::read() const {
  auto found = m_store->read(m_service, m_account);
  if (!found) return std::unexpected(platform_failure(std::move(found.error())));
  // An error in the outer result is the store's own failure; an empty optional inside it means
  // there is no entry.
  if (!*found) return std::unexpected(no_entry());
  return std::move(**found);
}

StoreResult<void> CredentialEntry::write(std::string_view token) const {
  // 1,280 units make exactly 2,560 bytes and pass; 1,281 are refused.
  if (utf16_units(token) * 2 > kMaxTokenUtf16Bytes) {
    return std::unexpected(too_long("password encoded as UTF-16", kMaxTokenUtf16Bytes));
  }
  auto written = m_store->write(m_service, m_account, token);
  if (!written) return std::unexpected(platform_failure(std::move(written.error())));
  return {};
}

StoreResult<void> CredentialEntry::remove() const {
  auto removed = m_store->remove(m_service, m_account);
  if (!removed) return std::unexpected(platform_failure(std::move(removed.error())));
  if (!*removed) return std::unexpected(no_entry());
  return {};
}

Result<std::optional<std::string>> read_token(CredentialStore& store, std::string_view account) {
  auto entry = credential_entry(store, account);
  if (!entry) return fail(keychain_error(entry.error()));
  auto token = entry->read();
  if (token) return std::optional<std::string>(std::move(*token));
  if (token.error().no_entry) return std::optional<std::string>();
  return fail(keychain_error(token.error()));
}

// The no_entry flag is lost here, so read_token tests it first.
AppError keychain_error(const StoreFailure& failure) { return AppError::keychain(failure.text); }

} // namespace lodera::auth
