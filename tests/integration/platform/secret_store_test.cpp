// The credential store against a real Secret Service (gnome-keyring on a private bus).

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "auth/credentials.hpp"
#include "cloud/client.hpp"
#include "composition/app_state.hpp"
#include "fake_service.hpp"
#include "keyring_fixture.hpp"
#include "platform/secret_store.hpp"

namespace lodera {
namespace {

using testing::KeyringFixture;
using testing::shared_keyring;

// Gives each test the keyring and a store object of its own. Tests that write use account keys no
// other test here uses and remove their entries at the end, so they stay independent even when
// they share one keyring.
class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    keyring = shared_keyring(&why);
    // A fatal failure in SetUp makes googletest skip the test body, which is why the tests use
    // keyring without a null check.
    ASSERT_NE(keyring, nullptr) << why;
  }

  KeyringFixture* keyring = nullptr;
  platform::SecretServiceStore store;
};

TEST_F(SecretStoreTest, WriteReadReplaceDelete) {
  auto entry = auth::credential_entry(store, "0123456789abcdef");
  ASSERT_TRUE(entry.has_value());

  ASSERT_TRUE(entry->write("premier-jeton").has_value());
  // The second write has to replace the item. If it added another one under the same attributes,
  // the read could return either token and the single remove below could leave one behind.
  ASSERT_TRUE(entry->write("second-jeton").has_value());
  auto read = entry->read();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, "second-jeton");

  ASSERT_TRUE(entry->remove().has_value());
  auto gone = entry->read();
  ASSERT_FALSE(gone.has_value());
  // no_entry is what separates an absent item from a store that could not be reached; the text
  // alone is meant for people.
  EXPECT_TRUE(gone.error().no_entry);
  EXPECT_EQ(gone.error().text, "No matching entry found in secure storage");

  // Removing twice is reported, not ignored: the second call fails with the same no_entry flag as
  // a read of an absent item.
  auto again = entry->remove();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().no_entry);
}

TEST_F(SecretStoreTest, MissingEntryIsNoTokenNotAnError) {
  auto token = auth::read_token(store, "ffffffffffffffff");
  // The result has two layers: the outer one says whether the keyring could be asked, the inner
  // one whether it held a token. An absent entry is a success with an empty inner value.
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_FALSE(token->has_value());
}

TEST_F(SecretStoreTest, EntriesOfTwoKeysAreIndependent) {
  auto first = auth::credential_entry(store, "aaaaaaaaaaaaaaaa");
  auto second = auth::credential_entry(store, "bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("jeton-a").has_value());
  ASSERT_TRUE(second->write("jeton-b").has_value());
  // Both entries have the same service and differ only by account. A removal that matched on the
  // service alone would take the second entry too, and the next read would show it.
  ASSERT_TRUE(first->remove().has_value());
  EXPECT_EQ(auth::read_token(store, "bbbbbbbbbbbbbbbb").value(), std::optional<std::string>("jeton-b"));
  EXPECT_EQ(auth::read_token(store, "aaaaaaaaaaaaaaaa").value(), std::nullopt);
  ASSERT_TRUE(second->remove().has_value());
}

TEST_F(SecretStoreTest, TokensOutsideTheBasicPlaneComeBackUnchanged) {
  // The emoji and the clef each need four bytes in UTF-8 and a surrogate pair in UTF-16, so a
  // conversion that handles one unit at a time would damage them; the é is the ordinary two-byte
  // case.
  const std::string token = "clé-😀-𝄞-jeton";
  auto entry = auth::credential_entry(store, "1111111111111111");
  ASSERT_TRUE(entry->write(token).has_value());
  EXPECT_EQ(entry->read().value(), token);
  ASSERT_TRUE(entry->remove().has_value());
}

TEST_F(SecretStoreTest, LengthLimitsAreCheckedBeforeTheStore) {
  auto entry = auth::credential_entry(store, "2222222222222222");
  // 640 surrogate pairs: exactly 1280 UTF-16 code units.
  std::string longest;
  // Each emoji is two UTF-16 units of two bytes, so 640 of them make 640 x 2 x 2 = 2560 bytes,
  // exactly the limit named in the message below. The limit itself is still accepted.
  for (int i = 0; i < 640; ++i) longest += "😀";
  ASSERT_TRUE(entry->write(longest).has_value());
  EXPECT_EQ(entry->read().value(), longest);

  // One more ASCII letter adds one unit: 1281 units, or 2562 bytes, just past 2560.
  auto refused = entry->write(longest + "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(auth::keychain_error(refused.error()).message(),
            "Trousseau système inaccessible : Attribute 'password encoded as UTF-16' is longer than platform limit of "
            "2560 chars");
  // The refused write left the earlier token in place.
  EXPECT_EQ(entry->read().value(), longest);
  ASSERT_TRUE(entry->remove().has_value());
}

TEST_F(SecretStoreTest, EntryIsFoundBySecretToolWithItsLabel) {
  auto entry = auth::credential_entry(store, "3333333333333333");
  ASSERT_TRUE(entry->write("visible-par-secret-tool").has_value());
  // The tool is given only the two attributes, so it finds the token only if the store saved the
  // item under these exact names and values.
  auto lookup = keyring->run({"secret-tool", "lookup", "service", "com.lodera.desktop", "account", "3333333333333333"});
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.output, "visible-par-secret-tool");
  // The label puts the account first, then the service, joined by a dot. It is checked apart from
  // the lookup because it plays no part in finding the item.
  auto search = keyring->run({"secret-tool", "search", "service", "com.lodera.desktop", "account", "3333333333333333"});
  EXPECT_NE(search.output.find("label = 3333333333333333.com.lodera.desktop"), std::string::npos) << search.output;
  ASSERT_TRUE(entry->remove().has_value());
}

TEST_F(SecretStoreTest, ItemStoredByAnotherToolIsTheSameEntry) {
  // The label differs from the one the store writes, which must not matter: the attributes alone
  // identify the entry. The token is the second argument, passed as input because secret-tool
  // reads the secret from standard input.
  auto stored = keyring->run(
      {"secret-tool", "store", "--label=autre", "service", "com.lodera.desktop", "account", "4444444444444444"},
      "jeton-externe");
  ASSERT_EQ(stored.status, 0);
  EXPECT_EQ(auth::read_token(store, "4444444444444444").value(), std::optional<std::string>("jeton-externe"));
  auto entry = auth::credential_entry(store, "4444444444444444");
  ASSERT_TRUE(entry->remove().has_value());
}

// Cloud commands run side by side, each reading the store on its own worker thread.
TEST_F(SecretStoreTest, ConcurrentReadsAndWritesFromSeveralThreads) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // The workers only count their failures, and the one assertion runs on the main thread after
  // they have all been joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Counting from 100 keeps the suffix three digits wide, so the key has 16 characters like
      // the others and no two threads share one: thread 3 ends in 103.
      std::string account = "7777777777777" + std::to_string(100 + i);
      std::string token = "jeton-" + std::to_string(i);
      auto entry = auth::credential_entry(store, account);
      for (int round = 0; round < 5; ++round) {
        // The round number makes each token new. In round 2 thread 3 writes jeton-3-2, so a read
        // that still returns jeton-3-1 counts as a failure.
        if (!entry->write(token + "-" + std::to_string(round))) ++failures;
        auto read = auth::read_token(store, account);
        // An empty optional compares unequal to the string, so a missing entry is counted here as
        // well as a failed or outdated read.
        if (!read || *read != token + "-" + std::to_string(round)) ++failures;
      }
      if (!entry->remove()) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// The whole chain of a cloud command: the space id from the settings, its token from the
// Secret Service, the request with that token to the service.
TEST_F(SecretStoreTest, CloudClientTakesTheTokenFromTheKeyring) {
  auto service = testing::FakeService::start("jeton-du-trousseau");
  ASSERT_TRUE(service.has_value()) << service.error();
  config::Settings settings;
  settings.appUrl = (*service)->base_url();
  settings.spaceId = "8888888888888888";
  AppState state(settings, std::nullopt, state::StateDb());

  // The space id is set but has no token yet. That must come out as not connected, the same answer
  // a user without a space gets, and not as a keyring error.
  auto missing = cloud::cloud_client(state, store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::not_connected());

  ASSERT_TRUE(auth::credential_entry(store, "8888888888888888")->write("jeton-du-trousseau").has_value());
  // Settings and state are the same as in the refused call; only the keyring has changed, so the
  // token must be read from it now and not remembered from before.
  auto client = cloud::cloud_client(state, store);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  auto storage = cloud::post_action<cloud::Storage>(*client, cloud::action_body("storage"));
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  // Request 0 already carries the token, so the refused attempt above sent nothing that the
  // service recorded.
  EXPECT_EQ((*service)->requests().at(0).header("Authorization"), "Bearer jeton-du-trousseau");
  ASSERT_TRUE(auth::credential_entry(store, "8888888888888888")->remove().has_value());
}

// Another program may store raw bytes under our two attributes.
bool store_raw_bytes(std::string_view account, std::string_view bytes) {
  // SECRET_SCHEMA_DONT_MATCH_NAME leaves the schema name out of matching, so service and account
  // alone decide which item is meant. The entry with a null name ends the attribute list.
  static const SecretSchema other = {"org.example.other",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    g_clear_error(&error);
    return false;
  }
  // A string_view need not end in a null byte, so the account is copied into a string. The table
  // is made without destroy functions and owns neither keys nor values: account_text has to
  // outlive it.
  std::string account_text(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.lodera.desktop"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), account_text.data());
  // The length is passed explicitly, so the bytes may hold anything, even a null byte, and need no
  // terminator.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  gboolean stored = secret_service_store_sync(service, &other, attributes, SECRET_COLLECTION_DEFAULT, "autre", value,
                                              nullptr, &error);
  // From here on everything is released whether or not the store succeeded; g_clear_error does
  // nothing when no error was set.
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  g_clear_error(&error);
  return stored != FALSE;
}

TEST_F(SecretStoreTest, StoredBytesThatAreNotTextFailAsBadEncoding) {
  // 0xFF and 0xFE never occur in UTF-8 and 0x80 cannot start a character, so no part of this
  // decodes.
  ASSERT_TRUE(store_raw_bytes("5555555555555555", std::string("\xff\xfe\x80", 3)));
  auto token = auth::read_token(store, "5555555555555555");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "Trousseau système inaccessible : Data is not UTF-8 encoded");
  // Removal does not depend on decoding the secret, so an unreadable entry can still be deleted.
  ASSERT_TRUE(auth::credential_entry(store, "5555555555555555")->remove().has_value());
}

// A process keeps its first session-bus connection, so the case without a Secret Service
// runs in a child process of this binary, started with a bus address where nothing listens.
constexpr const char* kChildVariable = "LODERA_TEST_NO_SECRET_SERVICE";

// A plain TEST, not one on SecretStoreTest: that fixture would ask for a keyring in SetUp, and
// this case needs there to be none.
TEST(SecretStoreWithoutService, ChildProcess) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as the child of OperationsFailAndNothingFallsBack";
  platform::SecretServiceStore store;
  auto read = store.read("com.lodera.desktop", "6666666666666666");
  auto written = store.write("com.lodera.desktop", "6666666666666666", "jeton-secret");
  auto removed = store.remove("com.lodera.desktop", "6666666666666666");
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(written.has_value());
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(read.error().starts_with("Couldn't access platform secure storage: ")) << read.error();
  // The error of a failed write must not quote the token it was given.
  EXPECT_EQ(written.error().find("jeton-secret"), std::string::npos);
  // The same outage seen one layer up: it must stay a Keychain error and not turn into the empty
  // result that means no token.
  auto token = auth::read_token(store, "6666666666666666");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), ErrorKind::Keychain);
}

TEST_F(SecretStoreTest, WithoutASecretServiceOperationsFailAndNothingFallsBack) {
  std::string dead = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (keyring->root() / "no-bus-here").string();
  // /proc/self/exe runs this same test binary again, wherever it was built, with the filter
  // narrowed to the child's test.
  auto child = keyring->run({"/proc/self/exe", "--gtest_filter=SecretStoreWithoutService.ChildProcess"}, {}, 60000,
                            {dead, std::string(kChildVariable) + "=1", "DISPLAY="});
  EXPECT_EQ(child.status, 0) << child.output;
  // The exit status is not enough: googletest also ends with 0 when the test was skipped or the
  // filter matched nothing, but then it does not report one passed test.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  // Nothing was kept aside while the service was away.
  EXPECT_EQ(auth::read_token(store, "6666666666666666").value(), std::nullopt);
}

// A locked keyring is a failure, not a missing entry: otherwise the program would take a
// space whose token it cannot reach for a space without one, and a disconnection would
// leave the token behind while reporting it gone. Locking is for good (unlocking needs a
// prompt), so this runs in a child process with a keyring of its own.
constexpr const char* kLockedChildVariable = "LODERA_TEST_LOCKED_KEYRING";

TEST(SecretStoreLocked, ChildProcess) {
  if (!std::getenv(kLockedChildVariable)) GTEST_SKIP() << "runs only as the child of ALockedKeyringIsAFailure";
  std::string why;
  // Comes before any use of the store, since the process stays with the first session bus it
  // connects to.
  ASSERT_NE(shared_keyring(&why), nullptr) << why;
  platform::SecretServiceStore store;
  auto entry = auth::credential_entry(store, "9999999999999999");
  // Written while the keyring is still open: the item must exist, or the failures below could not
  // be told from a missing entry.
  ASSERT_TRUE(entry->write("jeton-verrouille").has_value());

  GError* error = nullptr;
  // The collections must be loaded here, because secret_service_get_collections returns null when
  // they are not.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  gint count = secret_service_lock_sync(service, collections, nullptr, &locked, &error);
  g_list_free_full(collections, g_object_unref);
  g_list_free_full(locked, g_object_unref);
  g_object_unref(service);
  // Checked only after the lists and the service are released, so a failure here leaks none of
  // them. The message still reads error, which is why it is cleared last.
  ASSERT_GT(count, 0) << (error ? error->message : "");
  g_clear_error(&error);

  const std::string no_access = "Couldn't access platform secure storage: ";
  auto token = auth::read_token(store, "9999999999999999");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), ErrorKind::Keychain);
  EXPECT_TRUE(token.error().text().starts_with(no_access)) << token.error().text();
  auto removed = entry->remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_FALSE(removed.error().no_entry);
  EXPECT_TRUE(removed.error().text.starts_with(no_access)) << removed.error().text;
  // Replacing the token needs the locked item too, so it must fail instead of reporting a token
  // that was not saved.
  auto written = entry->write("autre-jeton");
  EXPECT_FALSE(written.has_value());
  // A key that has no item at all is still "no entry".
  EXPECT_EQ(auth::read_token(store, "0000000000000000").value(), std::nullopt);
}

TEST_F(SecretStoreTest, ALockedKeyringIsAFailureNotAMissingEntry) {
  auto child = keyring->run({"/proc/self/exe", "--gtest_filter=SecretStoreLocked.ChildProcess"}, {}, 60000,
                            {std::string(kLockedChildVariable) + "=1", "DISPLAY="});
  EXPECT_EQ(child.status, 0) << child.output;
  // As above, this tells a child that ran its test from one that skipped it and still ended with
  // 0.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

} // namespace
} // namespace lodera
