// The cloud commands reading the token from a real Secret Service (gnome-keyring on a
// private bus) at every call.

#include "auth/credentials.hpp"
#include "cloud_support.hpp"
#include "keyring_fixture.hpp"
#include "platform/secret_store.hpp"

namespace lodera::testing {
namespace {

// The headless app with the real credential store in place of the in-memory one.
class KeyringApp final : public AppHandle {
public:
  explicit KeyringApp(const std::filesystem::path& root) : inner(root) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { inner.emit(event, payload); }
  void spawn(std::function<void()> task) override { inner.spawn(std::move(task)); }
  void exit(int code) override { inner.exit(code); }
  void show_main_window() override { inner.show_main_window(); }
  void hide_main_window() override { inner.hide_main_window(); }
  const KnownFolders& known_folders() override { return inner.known_folders(); }
  CredentialStore& credentials() override { return store; }
  Opener& opener() override { return inner.opener(); }
  Notifier& notifier() override { return inner.notifier(); }
  WatchBackend& watch_backend() override { return inner.watch_backend(); }

  platform::SecretServiceStore store; // outlives the tasks, which the inner app joins first
  HeadlessApp inner;
};

TEST(CloudCommandsOnTheKeyring, TheTokenIsReadFromTheStoreAtEveryCall) {
  std::string why;
  ASSERT_NE(shared_keyring(&why), nullptr) << why;
  auto started = FakeService::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& service = **started;
  TempDir dir;
  KeyringApp app(dir.path());
  config::Settings settings;
  settings.appUrl = service.base_url();
  settings.spaceId = "a1b2c3d4e5f60718";
  app.manage(std::make_shared<AppState>(std::move(settings), std::nullopt, state::StateDb()));
  auto entry = auth::credential_entry(app.store, "a1b2c3d4e5f60718");
  ASSERT_TRUE(entry.has_value());

  ASSERT_TRUE(entry->write(FakeService::kDefaultToken).has_value());
  auto listed = call_command(app, "list_devices", "{}");
  EXPECT_TRUE(listed.resolved()) << listed.json;
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer " + FakeService::kDefaultToken);

  // A token replaced in the store is the one sent next.
  ASSERT_TRUE(entry->write("jeton-remplace").has_value());
  service.set_token("jeton-remplace");
  auto again = call_command(app, "get_storage", "{}");
  EXPECT_TRUE(again.resolved()) << again.json;
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer jeton-remplace");

  ASSERT_TRUE(entry->remove().has_value());
  auto before = service.requests().size();
  auto gone = call_command(app, "list_share_links", R"({"path":"/a"})");
  EXPECT_EQ(gone.json, error_json("not_connected", "Aucun compte connecté."));
  EXPECT_EQ(service.requests().size(), before);
}

} // namespace
} // namespace lodera::testing
