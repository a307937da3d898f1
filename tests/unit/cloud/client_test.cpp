// Building the endpoint client and its request bodies, without a network.

#include <atomic>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "composition/app_state.hpp"
#include "headless_app.hpp"

namespace lodera::cloud {
namespace {

// Counts the calls that reach the store.
class CountingStore final : public CredentialStore {
public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    // Only reads are counted, since the tests ask how often the token is looked up; writes and
    // removals pass straight through.
    ++reads;
    return inner.read(service, account);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    return inner.write(service, account, secret);
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    return inner.remove(service, account);
  }
  testing::MemoryCredentialStore inner;
  std::atomic<int> reads{0};
};

TEST(CloudClientBuild, EndpointHasExactlyOneSlashBeforeApi) {
  // No slash, one slash and two slashes must all lead to the same endpoint.
  for (std::string_view url : {"https://app.example", "https://app.example/", "https://app.example//"}) {
    auto client = build_cloud_client(url, "t");
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->endpoint, "https://app.example/api/drive/desktop") << url;
  }
}

TEST(CloudClientBuild, AnAddressThatIsNotHttpFailsAsNetworkWithoutSending) {
  for (std::string_view url : {"ftp://app.example", "pas une adresse", ""}) {
    auto client = build_cloud_client(url, "jeton-secret");
    // Building succeeds even for an address that cannot be used; the fault shows up only when
    // `post_action` tries to make the request. Callers must therefore not take a built client as
    // proof of a valid address.
    ASSERT_TRUE(client.has_value());
    auto answer = post_action<Storage>(*client, action_body("storage"));
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_EQ(answer.error().kind(), ErrorKind::Network) << url;
    EXPECT_TRUE(answer.error().text().starts_with("builder error")) << answer.error().text();
    // The error text may reach a user or a log, so the bearer of the request must not appear in
    // it.
    EXPECT_EQ(answer.error().text().find("jeton-secret"), std::string::npos);
  }
}

TEST(CloudClientBuild, FromStateNeedsASpaceIdAndAToken) {
  config::Settings settings;
  settings.appUrl = "http://127.0.0.1:9/";
  settings.username = "marie";
  AppState state(settings, std::nullopt, state::StateDb());
  CountingStore store;

  // No space id: the store is not consulted, whatever the user name says.
  auto none = cloud_client(state, store);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), AppError::not_connected());
  EXPECT_EQ(store.reads, 0);

  // The object returned by `lock()` is a temporary that ends with this statement, so it is gone
  // before `cloud_client` runs on the same state.
  state.settings.lock()->spaceId = "0123456789abcdef";
  auto no_token = cloud_client(state, store);
  ASSERT_FALSE(no_token.has_value());
  // A space id without a stored token gives the same error as no space id at all; only the read
  // count tells the two cases apart.
  EXPECT_EQ(no_token.error(), AppError::not_connected());
  EXPECT_EQ(store.reads, 1);

  // The token is filed under the service name and the space id, not under the user name "marie".
  store.inner.entries[{"com.lodera.desktop", "0123456789abcdef"}] = "jeton";
  auto client = cloud_client(state, store);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->endpoint, "http://127.0.0.1:9/api/drive/desktop");
  EXPECT_EQ(client->token, "jeton");
  EXPECT_EQ(store.reads, 2); // read again at every call

  // The token is still stored, but the failure must win: a broken store is reported as a keychain
  // error and not as "not connected", which would wrongly suggest pairing again.
  store.inner.failure = "Platform secure storage failure: bus en panne";
  auto broken = cloud_client(state, store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "Trousseau système inaccessible : Platform secure storage failure: bus en panne");
}

TEST(CloudBodies, KeysGoOutInByteOrder) {
  // The two `nullopt` are the expiry and the password. They are sent as explicit nulls and not
  // left out, and the keys come out sorted although the fields are given in another order.
  ShareOptions options{ShareScope::external, ShareLevel::download, std::nullopt, std::nullopt, false};
  EXPECT_EQ(encode_body(share_body("/Famille/acte.pdf", options)),
            R"({"action":"share","expiryDays":null,"level":"download","password":null,"path":"/Famille/acte.pdf",)"
            R"("requireEmail":false,"scope":"external"})");
  // Zero days and an empty password are values of their own: they go out as `0` and `""`, never
  // folded into null.
  ShareOptions full{ShareScope::internal, ShareLevel::read, 0u, "", true};
  EXPECT_EQ(encode_body(share_body("", full)),
            R"({"action":"share","expiryDays":0,"level":"read","password":"","path":"","requireEmail":true,)"
            R"("scope":"internal"})");

  ActionBody body = action_body("links");
  body["path"] = "/Zoé/é";
  body["Zeta"] = 1; // upper case sorts before lower case
  EXPECT_EQ(encode_body(body), R"({"Zeta":1,"action":"links","path":"/Zoé/é"})");
  EXPECT_EQ(encode_body(action_body("storage")), R"({"action":"storage"})");
}

} // namespace
} // namespace lodera::cloud
