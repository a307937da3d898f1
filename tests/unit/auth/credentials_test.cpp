// The credential entry over the in-memory store: limits, the no-entry case, and how a
// store failure becomes `Keychain`.

#include <gtest/gtest.h>

#include "auth/credentials.hpp"
#include "headless_app.hpp"

namespace lodera::auth {
namespace {

// Counts the calls that reach the store.
class CountingStore final : public CredentialStore {
public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    // The count goes up before the call is passed on, so a call that the inner store fails is
    // counted as well.
    ++calls;
    return inner.read(service, account);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    ++calls;
    return inner.write(service, account, secret);
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    ++calls;
    return inner.remove(service, account);
  }
  // Left public so that a test can set `failure` on it and make the calls behind the counter fail.
  testing::MemoryCredentialStore inner;
  int calls = 0;
};

TEST(Utf16Units, CountsSurrogatePairsTwice) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  // Code points above U+FFFF take two units, the others one, whatever their UTF-8 length. The last
  // row adds up as a 1, 😀 2, é 1, 𝄞 2, which gives 6.
  const std::vector<Case> cases = {
      {"", 0}, {"abc", 3}, {"é", 1}, {"€", 1}, {"😀", 2}, {"a😀é𝄞", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_units(c.text), c.units) << c.text;
}

TEST(CredentialEntry, LimitsAreCheckedBeforeTheStore) {
  CountingStore store;
  // The account limit is inclusive: 513 characters pass and 514 are refused.
  EXPECT_TRUE(credential_entry(store, std::string(513, 'k')).has_value());
  auto long_account = credential_entry(store, std::string(514, 'k'));
  ASSERT_FALSE(long_account.has_value());
  EXPECT_EQ(long_account.error().text, "Attribute 'user' is longer than platform limit of 513 chars");
  auto token = read_token(store, std::string(514, 'k'));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(),
            "Trousseau système inaccessible : Attribute 'user' is longer than platform limit of 513 chars");
  // Covers the three attempts above, the accepted one included: the length check runs without the
  // store, and `read_token` stops at it too.
  EXPECT_EQ(store.calls, 0);

  auto entry = credential_entry(store, "0123456789abcdef");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->service(), "com.lodera.desktop");
  EXPECT_EQ(store.calls, 0); // making the entry touches nothing

  std::string longest;
  // The secret is measured as UTF-16 bytes. Each 😀 is two units of two bytes, so 640 of them make
  // exactly 2560, the same as 1280 ASCII letters on the next lines.
  for (int i = 0; i < 640; ++i) longest += "😀";
  EXPECT_TRUE(entry->write(longest).has_value());
  EXPECT_TRUE(entry->write(std::string(1280, 'x')).has_value());
  // Taken after the two accepted writes, so that the comparison below shows refused secrets
  // leaving the store untouched.
  int before = store.calls;
  auto refused = entry->write(std::string(1281, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().no_entry);
  EXPECT_EQ(refused.error().text, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // One letter past the limit: 1280 units plus 1 is 1281, or 2562 bytes.
  EXPECT_FALSE(entry->write(longest + "x").has_value());
  EXPECT_EQ(store.calls, before);
  // The last accepted write is still there; a refused one neither clears nor truncates it.
  EXPECT_EQ(entry->read().value(), std::string(1280, 'x'));
}

TEST(CredentialEntry, NoEntryIsToldApartFromFailures) {
  CountingStore store;
  auto entry = credential_entry(store, "aaaaaaaaaaaaaaaa");
  auto missing = entry->read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().no_entry);
  EXPECT_EQ(missing.error().text, "No matching entry found in secure storage");
  auto not_there = entry->remove();
  ASSERT_FALSE(not_there.has_value());
  EXPECT_TRUE(not_there.error().no_entry);
  // The same absence that `entry->read()` reports as an error with `no_entry` becomes a success
  // holding `nullopt` here, so callers of `read_token` can tell "no token" from a broken store.
  EXPECT_EQ(read_token(store, "aaaaaaaaaaaaaaaa").value(), std::nullopt);

  // From here the store fails. The entry made earlier is reused, and its read, write and remove
  // must all report the failure, with `no_entry` false where it is checked.
  store.inner.failure = "Couldn't access platform secure storage: pas de bus";
  auto failed = entry->read();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().no_entry);
  auto token = read_token(store, "aaaaaaaaaaaaaaaa");
  ASSERT_FALSE(token.has_value());
  // The store's text goes into the error unchanged; the French prefix seen in the limits test
  // appears only through `message()`.
  EXPECT_EQ(token.error(), AppError::keychain("Couldn't access platform secure storage: pas de bus"));
  EXPECT_FALSE(entry->write("jeton").has_value());
  auto removed = entry->remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_FALSE(removed.error().no_entry);
}

} // namespace
} // namespace lodera::auth
