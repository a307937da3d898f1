/*
 * Sends notifications through the real notifier and looks at what comes out on the other side of a
 * session bus. A DesktopSession supplies the bus, and its notification server runs only once a
 * test starts it, so a test can see both a refusal and a delivery. What the server received is
 * read back from the session after waiting for it to arrive. Alerts reach the notifier either as a
 * title and body given directly or through show_alert, where a refusal is seen only as a log line.
 */
#include <gtest/gtest.h>

#include "desktop_session.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "log_messages.hpp"
#include "platform/notifier_libnotify.hpp"
#include "sync/alerts.hpp"

namespace lodera::platform {
namespace {

using testing::DesktopSession;

// One process per test (CTest runs each alone), so the private bus is the first one
// this process's libnotify ever sees.
TEST(LibnotifyNotifier, RefusedWithoutServerThenShownByARealServer) {
  DesktopSession session;
  ASSERT_TRUE(session.bus_ready());
  LibnotifyNotifier notifier;

  auto refused = notifier.show("La synchronisation a repris", "Le drive est de nouveau à jour.");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  // The same notifier object is used again: one refused call must not leave it unable to show
  // anything once a server appears.
  ASSERT_TRUE(session.start_notification_server());
  auto shown = notifier.show("La synchronisation a repris", "Le drive est de nouveau à jour.");
  ASSERT_TRUE(shown) << shown.error();
  // Fatal on purpose: with nothing received, seen[0] would index an empty list.
  ASSERT_TRUE(session.wait_for_shown(1));
  auto seen = session.shown();
  EXPECT_EQ(seen[0].summary, "La synchronisation a repris");
  EXPECT_EQ(seen[0].body, "Le drive est de nouveau à jour.");
}

TEST(LibnotifyNotifier, MarkupInAFileNameIsShownAsText) {
  DesktopSession session;
  ASSERT_TRUE(session.bus_ready());
  ASSERT_TRUE(session.start_notification_server());
  LibnotifyNotifier notifier;
  sync::ConflictsAlert alert{{"<b>devis</b> & <a href=\"x\">facture</a> (conflit).pdf"}};
  ASSERT_TRUE(notifier.show(sync::alert_title(alert), sync::alert_body(alert)));
  ASSERT_TRUE(session.wait_for_shown(1));
  // The server shows the name exactly as written: no tag was taken as markup.
  EXPECT_EQ(session.shown()[0].body, sync::alert_body(alert));
}

TEST(LibnotifyNotifier, BodyIsEscapedOnlyForMarkupServers) {
  const std::string body = "« <b>a</b> & 'b' \"c\" »";
  EXPECT_EQ(notification_body(body, false), body);
  // The ampersand needs care: if it were replaced after the angle brackets, the &lt; already
  // written would become &amp;lt;. The guillemets pass through untouched.
  EXPECT_EQ(notification_body(body, true), "« &lt;b&gt;a&lt;/b&gt; &amp; &apos;b&apos; &quot;c&quot; »");
}

TEST(LibnotifyNotifier, ShowAlertGoesOnAfterARefusal) {
  DesktopSession session;
  ASSERT_TRUE(session.bus_ready());
  testing::HeadlessApp app(std::filesystem::temp_directory_path());
  testing::LogCapture capture;
  // The headless app's notifier is a fake; route show_alert through the real one.
  struct Routed final : Notifier {
    std::expected<void, std::string> show(std::string_view t, std::string_view b) override { return real.show(t, b); }
    LibnotifyNotifier real;
  };
  Routed routed;
  struct App final : AppHandle {
    explicit App(Notifier& n) : notifier_(n), inner(std::filesystem::temp_directory_path()) {}
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    // Runs the task on the calling thread, so work handed over here is finished when spawn
    // returns.
    void spawn(std::function<void()> task) override { task(); }
    void exit(int) override {}
    void show_main_window() override {}
    void hide_main_window() override {}
    const KnownFolders& known_folders() override { return inner.known_folders(); }
    CredentialStore& credentials() override { return inner.credentials(); }
    Opener& opener() override { return inner.opener(); }
    Notifier& notifier() override { return notifier_; }
    WatchBackend& watch_backend() override { return inner.watch_backend(); }
    // Held by reference: routed is declared before handle, so it is destroyed after it.
    Notifier& notifier_;
    testing::HeadlessApp inner;
  } handle(routed);

  sync::show_alert(handle, sync::RecoveredAlert{});
  auto messages = testing::log_messages(capture.lines());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("notification refusée par le système : ")) << messages[0];

  ASSERT_TRUE(session.start_notification_server());
  sync::show_alert(handle, sync::FailingAlert{"Réseau indisponible"});
  ASSERT_TRUE(session.wait_for_shown(1));
  EXPECT_EQ(session.shown()[0].summary, "La synchronisation ne passe plus");
  // The capture still holds the earlier refusal, so a count of one means the second alert logged
  // no message of its own.
  EXPECT_EQ(testing::log_messages(capture.lines()).size(), 1u);
}

} // namespace
} // namespace lodera::platform
