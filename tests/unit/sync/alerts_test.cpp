/*
 * Drives the alert logic from decision to display. decide_alerts takes the outcome of one pass,
 * updates an AlertState and returns the alerts due; alert_title and alert_body turn an alert into
 * text; show_alert hands it to the application's notifier. The state must be carried from one pass
 * to the next, because a run of failures is announced by its age and only once. The last test uses
 * a fake notifier that can refuse, together with a log capture.
 */
#include <gtest/gtest.h>

#include "headless_app.hpp"
#include "log_capture.hpp"
#include "sync/alerts.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using testing::HeadlessApp;
using testing::LogCapture;
using testing::TempDir;

// Unauthorized failures are announced with this sentence, while the network failure in the table
// below is announced with its own message().
const char* kUnauthorizedText = "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

// Flattens a list of alerts into one comparable string that keeps their order, such as
// `recovered,conflicts:3`. Conflicts show only their number here; their names have a test of their
// own.
std::string describe(const std::vector<Alert>& alerts) {
  std::string out;
  for (const auto& alert : alerts) {
    if (!out.empty()) out += ",";
    if (auto* c = std::get_if<ConflictsAlert>(&alert))
      out += "conflicts:" + std::to_string(c->names.size());
    else if (auto* f = std::get_if<FailingAlert>(&alert))
      out += "failing:" + f->text;
    else
      out += "recovered";
  }
  return out;
}

TEST(Alerts, StreakStateMachineOverTime) {
  // One pass of the timeline: the input, the alerts it must produce, and the state it must leave
  // behind.
  struct Step {
    std::int64_t at;
    std::optional<AppError> error; // none: a successful pass
    std::vector<std::string> conflicts;
    std::string alerts;
    std::optional<std::int64_t> failing_since;
    bool notified;
  };
  const AppError network = AppError::network("error sending request");
  const std::string network_text = network.message();
  // Times are in seconds and the rows form one history. A streak starts at its first failure and
  // is announced once it is 300 s old: 1359 - 1060 = 299 gives nothing, 1360 - 1060 = 300 gives
  // the alert. An unauthorized error that opens a streak is announced at once, as at 1720.
  // Recovery is reported only if the failure was announced, so 1540 says so and 1660 does not. In
  // the last row the age is 100 - 1900, which is negative and so below the limit.
  const Step steps[] = {
      {1000, std::nullopt, {}, "", std::nullopt, false}, // well stays well
      {1060, network, {}, "", 1060, false},              // failing since now
      {1120, network, {}, "", 1060, false},
      {1359, network, {}, "", 1060, false},                       // 299 s: not yet
      {1360, network, {}, "failing:" + network_text, 1060, true}, // 300 s: announced once
      {1420, network, {}, "", 1060, true},                        // and only once
      {1480, AppError::unauthorized(), {}, "", 1060, true},       // even for another kind
      {1540, std::nullopt, {"a (conflit).txt"}, "recovered,conflicts:1", std::nullopt, false},
      {1600, network, {}, "", 1600, false},              // a new streak
      {1660, std::nullopt, {}, "", std::nullopt, false}, // ends silently
      {1720, AppError::unauthorized(), {}, std::string("failing:") + kUnauthorizedText, 1720, true},
      {1780, std::nullopt, {"x", "y", "z"}, "recovered,conflicts:3", std::nullopt, false},
      {1840, std::nullopt, {"w"}, "conflicts:1", std::nullopt, false},
      // A clock moved back does not announce early.
      {1900, network, {}, "", 1900, false},
      {100, network, {}, "", 1900, false},
  };
  // Declared outside the loop, since each row relies on the state left by the one before; rows
  // cannot be reordered or removed alone.
  AlertState state;
  for (const auto& step : steps) {
    // The overload tells the outcome: an error with its time is a failed pass, a list of names is
    // a successful one.
    auto alerts = step.error ? decide_alerts(state, *step.error, step.at) : decide_alerts(state, step.conflicts);
    EXPECT_EQ(describe(alerts), step.alerts) << "at " << step.at;
    EXPECT_EQ(state.failing_since, step.failing_since) << "at " << step.at;
    EXPECT_EQ(state.notified, step.notified) << "at " << step.at;
  }
}

TEST(Alerts, ConflictsCarryTheirNames) {
  AlertState state;
  std::vector<std::string> names = {"a (conflit 1).txt", "b (conflit 1).txt"};
  auto alerts = decide_alerts(state, names);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(std::get<ConflictsAlert>(alerts[0]).names, names);
}

TEST(Alerts, TitlesAndBodies) {
  struct Case {
    Alert alert;
    const char* title;
    std::string body;
  };
  // One conflict names its file in the body; from two on, the title gives the number and the body
  // speaks of all of them. A failing alert puts its reason on the first line and the reassurance
  // on the second.
  const Case cases[] = {
      {ConflictsAlert{{"rapport (conflit).pdf"}}, "Conflit — rien n'a été perdu",
       "Ce fichier a changé des deux côtés. Votre version est à côté, sous « rapport (conflit).pdf »."},
      {ConflictsAlert{{"a", "b", "c"}}, "3 conflits — rien n'a été perdu",
       "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."},
      {ConflictsAlert{{"a", "b"}}, "2 conflits — rien n'a été perdu",
       "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."},
      {FailingAlert{failing_text(AppError::unauthorized())}, "La synchronisation ne passe plus",
       std::string(kUnauthorizedText) + "\nVos fichiers restent sur cette machine ; rien n'est perdu."},
      {FailingAlert{failing_text(AppError::state("disk I/O error"))}, "La synchronisation ne passe plus",
       "Base d'état locale : disk I/O error\nVos fichiers restent sur cette machine ; rien n'est perdu."},
      {RecoveredAlert{}, "La synchronisation a repris", "Le drive est de nouveau à jour."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alert_title(c.alert), c.title);
    EXPECT_EQ(alert_body(c.alert), c.body);
  }
}

TEST(Alerts, RefusalIsLoggedAndTheNextAlertStillShows) {
  TempDir dir;
  HeadlessApp app(dir.path());
  LogCapture capture;
  // While `failure` is set the fake refuses, and the refused alert is not added to `shown`.
  app.notifier_fake.failure = "org.freedesktop.Notifications was not provided";
  show_alert(app, RecoveredAlert{});
  app.notifier_fake.failure.reset();
  show_alert(app, ConflictsAlert{{"x (conflit).txt"}});
  // Two alerts were sent and one is recorded, so the refused one was neither kept nor sent again
  // later.
  ASSERT_EQ(app.notifier_fake.shown.size(), 1u);
  EXPECT_EQ(app.notifier_fake.shown[0].first, "Conflit — rien n'a été perdu");
  auto lines = capture.lines();
  // A single line shows that the refusal was logged once and that the successful alert logged
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[lodera_desktop_lib::alerts][WARN] notification refusée par le système : "
                          "org.freedesktop.Notifications was not provided\n"),
            std::string::npos)
      << lines[0];
}

} // namespace
} // namespace lodera::sync
