#pragma once
// Status, activity and progress of synchronisation, as the page sees them: the three
// payload records, their JSON forms, the stored status and the event sink of the pass.
//
// Events go out through `AppHandle::emit` with no lock held; nothing here reports a
// failure (an event that cannot be delivered is lost).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lodera {
class AppHandle;
struct AppState;
} // namespace lodera

namespace lodera::sync {

inline constexpr std::string_view kStatusEvent = "sync:status";
inline constexpr std::string_view kActivityEvent = "sync:activity";
inline constexpr std::string_view kProgressEvent = "sync:progress";

// `Waiting`: the last run ended but left files for the next one (a write the vault
// refused, a file changed during its transfer, ...); never shown as up to date.
enum class SyncPhase { Disabled, Idle, Syncing, Error, Waiting };

struct SyncStatus {
  SyncPhase phase = SyncPhase::Disabled;
  std::optional<std::string> message;   // last summary or error; absent while syncing or disabled
  std::optional<std::int64_t> lastSync; // end of the last successful run, Unix seconds

  bool operator==(const SyncStatus&) const = default;
};

// `Waiting`: a path left by several runs in a row, named once.
enum class ActivityKind { Downloaded, Uploaded, Moved, Folder, Removed, Pushed, Conflict, Waiting };

struct Activity {
  ActivityKind kind = ActivityKind::Downloaded;
  std::string name; // the text after the last "/" of path
  std::string path; // the remote path, beginning with the zone
  std::int64_t at = 0;

  bool operator==(const Activity&) const = default;
};

enum class TransferDirection { Down, Up };

struct SyncProgress {
  std::string name;
  TransferDirection direction = TransferDirection::Down;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total; // absent when the download's size is not given

  bool operator==(const SyncProgress&) const = default;
};

std::string_view phase_name(SyncPhase phase);
std::string_view activity_kind_name(ActivityKind kind);
std::string_view direction_name(TransferDirection direction);

// The JSON forms: members in declaration order, absent values as null. Texts that are
// not valid UTF-8 have each bad byte replaced by U+FFFD, so building never fails.
nlohmann::ordered_json sync_status_json(const SyncStatus& status);
nlohmann::ordered_json activity_json(const Activity& activity);
nlohmann::ordered_json progress_json(const SyncProgress& progress);
// The compact text, e.g. {"phase":"disabled","message":null,"lastSync":null}.
std::string serialize_sync_status(const SyncStatus& status);

// Whole seconds of the wall clock since 1970; 0 for a clock set before 1970. The only
// clock of the sync engine.
std::int64_t now_unix_secs();

// Copy of the stored status (the `status` lock is held only for the copy).
SyncStatus sync_status_snapshot(AppState& state);
// Stores the status, then (lock released) emits "sync:status" with it, so a reader
// between the two already sees the new status.
void set_sync_status(AppHandle& app, AppState& state, const SyncStatus& status);

void emit_activity(AppHandle& app, const Activity& activity);
void emit_progress(AppHandle& app, const SyncProgress& progress);

// What the reconciliation pass reports through. Implementations are shared between the
// workers of one run and must be safe to call from any thread.
class SyncEvents {
public:
  virtual ~SyncEvents() = default;
  virtual void activity(const Activity& activity) = 0;
  virtual void progress(const SyncProgress& progress) = 0;
};

// The sink a run hands to its pass: events to every listener of the application.
class AppSyncEvents final : public SyncEvents {
public:
  explicit AppSyncEvents(AppHandle& app) : m_app(app) {}
  void activity(const Activity& activity) override { emit_activity(m_app, activity); }
  void progress(const SyncProgress& progress) override { emit_progress(m_app, progress); }

private:
  AppHandle& m_app;
};

// The text after the last "/" (the whole path without one; "" when it ends with "/").
std::string_view last_segment(std::string_view path);

// Builds the activity of a settled change (stamped now) and hands it to the sink at once.
void push_activity(SyncEvents& events, ActivityKind kind, std::string_view path);

} // namespace lodera::sync
