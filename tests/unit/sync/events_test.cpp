/*
 * Covers the events that tell the interface about synchronisation: their JSON text, the building
 * of activity entries, the storing and sending of the status, and the clock behind the timestamps.
 * Activity and progress pass through a SyncEvents sink to the application's emit, while a status
 * change is first stored in AppState and then emitted. The tests replace the sink with a recorder,
 * or the application with a headless one, to see what arrives and in which order.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "composition/app_state.hpp"
#include "headless_app.hpp"
#include "sync/events.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using testing::HeadlessApp;
using testing::TempDir;

TEST(SyncEventsJson, CompactFormsInTheirKeyOrder) {
  struct Case {
    nlohmann::ordered_json json;
    std::string text;
  };
  // The expected texts fix the key order as well as the values, which works because ordered_json
  // keeps keys in the order of insertion. Absent values are written as null instead of leaving the
  // key out. UINT64_MAX checks that totals stay unsigned 64-bit integers: a signed conversion
  // would print -1, and a double would lose digits.
  const Case cases[] = {
      {sync_status_json({}), R"({"phase":"disabled","message":null,"lastSync":null})"},
      {sync_status_json({SyncPhase::Idle, "3 fichiers à jour", 1700000000}),
       R"({"phase":"idle","message":"3 fichiers à jour","lastSync":1700000000})"},
      {sync_status_json({SyncPhase::Syncing, std::nullopt, -5}), R"({"phase":"syncing","message":null,"lastSync":-5})"},
      {sync_status_json({SyncPhase::Error, "dit \"non\"\\\n\tfin", std::nullopt}),
       R"({"phase":"error","message":"dit \"non\"\\\n\tfin","lastSync":null})"},
      {activity_json({ActivityKind::Conflict, "r.pdf", "/Maison/r.pdf", 42}),
       R"({"kind":"conflict","name":"r.pdf","path":"/Maison/r.pdf","at":42})"},
      {progress_json({"photo.jpg", TransferDirection::Down, 10, std::nullopt}),
       R"({"name":"photo.jpg","direction":"down","done":10,"total":null})"},
      {progress_json({"a", TransferDirection::Up, 0, UINT64_MAX}),
       R"({"name":"a","direction":"up","done":0,"total":18446744073709551615})"},
      // Bytes that are not UTF-8 (a name from a foreign disk) never make the event fail.
      {activity_json({ActivityKind::Uploaded, "caf\xe9", "/Z/caf\xe9", 1}),
       "{\"kind\":\"uploaded\",\"name\":\"caf\xEF\xBF\xBD\",\"path\":\"/Z/caf\xEF\xBF\xBD\",\"at\":1}"},
  };
  // dump() with its default settings throws on text that is not UTF-8. The stray byte must
  // therefore have been replaced by U+FFFD, the three bytes EF BF BD, while the JSON was being
  // built.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.text);
  EXPECT_EQ(serialize_sync_status({}), R"({"phase":"disabled","message":null,"lastSync":null})");

  const char* kinds[] = {"downloaded", "uploaded", "moved", "folder", "removed", "pushed", "conflict", "waiting"};
  // The index is cast to the enum, so the test fixes the order of the enumerators as well as their
  // names.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(activity_kind_name(static_cast<ActivityKind>(i)), kinds[i]);
  const char* phases[] = {"disabled", "idle", "syncing", "error", "waiting"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(phase_name(static_cast<SyncPhase>(i)), phases[i]);
}

TEST(SyncEventsActivity, NameIsTheLastSegment) {
  // Keeps a copy of each activity so that the fields can be checked after the calls; progress is
  // not used here.
  struct Recorder final : SyncEvents {
    void activity(const Activity& a) override { seen.push_back(a); }
    void progress(const SyncProgress&) override {}
    std::vector<Activity> seen;
  } recorder;
  // The name is what follows the last slash: the whole text if there is none, and nothing if the
  // path ends with one.
  const std::pair<const char*, const char*> cases[] = {
      {"/Maison/Docs/rapport.pdf", "rapport.pdf"}, {"rapport.pdf", "rapport.pdf"}, {"/Maison/Docs/", ""}, {"/", ""}};
  // The clock is read on both sides of the calls, so each timestamp is checked against a range and
  // a second that turns over in between does no harm.
  auto before = std::time(nullptr);
  for (auto [path, name] : cases) push_activity(recorder, ActivityKind::Downloaded, path);
  auto after = std::time(nullptr);
  // Stops the test on a wrong count, before the loop indexes `seen`.
  ASSERT_EQ(recorder.seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recorder.seen[i].name, cases[i].second);
    EXPECT_EQ(recorder.seen[i].path, cases[i].first);
    EXPECT_GE(recorder.seen[i].at, before);
    EXPECT_LE(recorder.seen[i].at, after);
  }
}

// An application handle whose emit looks at the stored status at the moment of the event.
class ProbeApp final : public AppHandle {
public:
  explicit ProbeApp(std::filesystem::path root) : m_inner(std::move(root)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Throws before anything is recorded or forwarded, as a delivery that never happened.
    if (throw_on_emit) throw std::runtime_error("no bridge");
    // Reads the stored status from this handle's own AppState, so manage() has to be called before
    // the first emit. If the status were stored only after the event, the old one would be
    // recorded here.
    seen_status_at_emit.push_back(sync_status_json(state<AppState>().status.copy()));
    m_inner.emit(event, payload);
  }
  void spawn(std::function<void()> task) override { m_inner.spawn(std::move(task)); }
  void exit(int code) override { m_inner.exit(code); }
  void show_main_window() override {}
  void hide_main_window() override {}
  const KnownFolders& known_folders() override { return m_inner.known_folders(); }
  CredentialStore& credentials() override { return m_inner.credentials(); }
  Opener& opener() override { return m_inner.opener(); }
  Notifier& notifier() override { return m_inner.notifier(); }
  WatchBackend& watch_backend() override { return m_inner.watch_backend(); }
  std::vector<testing::RecordedEvent> events() { return m_inner.events(); }

  bool throw_on_emit = false;
  std::vector<nlohmann::ordered_json> seen_status_at_emit;

private:
  // Does the real work for most calls. The probe is a separate AppHandle around it, so the
  // AppState given to the probe is the one that emit looks up.
  HeadlessApp m_inner;
};

TEST(SyncEventsStatus, StoredBeforeTheEventLeaves) {
  TempDir dir;
  ProbeApp app(dir.path());
  // An empty StateDb is enough, since this test reads and writes only the status.
  app.manage(std::make_shared<AppState>(config::Settings{}, std::nullopt, state::StateDb()));
  auto& state = app.state<AppState>();
  SyncStatus idle{SyncPhase::Idle, "À jour", 1234};
  set_sync_status(app, state, idle);
  EXPECT_EQ(sync_status_snapshot(state), idle);
  ASSERT_EQ(app.seen_status_at_emit.size(), 1u);
  // Compares what was stored at the moment of the event with the new status; the earlier default
  // would show the phase `disabled`.
  EXPECT_EQ(app.seen_status_at_emit[0], sync_status_json(idle));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sync:status");
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"idle","message":"À jour","lastSync":1234})");

  // A delivery that fails is dropped; the status is still stored.
  app.throw_on_emit = true;
  SyncStatus error{SyncPhase::Error, "Réseau", 1234};
  // An exception that escaped from this call would end the test here, so reaching the next line
  // shows that it was caught.
  set_sync_status(app, state, error);
  EXPECT_EQ(sync_status_snapshot(state), error);
}

TEST(SyncEventsSink, ActivityAndProgressReachTheApplication) {
  TempDir dir;
  HeadlessApp app(dir.path());
  auto sink = std::make_shared<AppSyncEvents>(app);
  // Calls go through the base interface, the same type that push_activity takes.
  SyncEvents& events = *sink;
  push_activity(events, ActivityKind::Folder, "/Maison/Neuf");
  events.progress({"photo.jpg", TransferDirection::Up, 512, 1024});
  auto recorded = app.events();
  // Both events must be present before they are read by index, and they are expected in the order
  // of the calls.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].name, "sync:activity");
  EXPECT_EQ(recorded[0].payload["kind"], "folder");
  EXPECT_EQ(recorded[0].payload["name"], "Neuf");
  EXPECT_EQ(recorded[1].name, "sync:progress");
  EXPECT_EQ(recorded[1].payload.dump(), R"({"name":"photo.jpg","direction":"up","done":512,"total":1024})");
}

// now_unix_secs must fall between two readings of std::time. The limits are inclusive because all
// three calls usually land in the same second.
TEST(SyncEventsClock, NowIsWholeWallClockSeconds) {
  auto before = std::time(nullptr);
  auto now = now_unix_secs();
  auto after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

} // namespace
} // namespace lodera::sync
