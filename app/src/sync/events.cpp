/*
 * Turns status, activity and progress records into ordered JSON and emits them under the event
 * names the header declares. The emits all go through one helper that swallows exceptions, so
 * callers get no sign of a lost event. Status is the one record also kept here, in AppState behind
 * its lock; the other two exist only as events. The pass reports a settled path through its sink,
 * which may lead back to the emit functions here.
 */
#include "sync/events.hpp"

#include <chrono>

#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/strict_json.hpp"

namespace lodera::sync {

namespace {

// nlohmann's dump() throws on invalid UTF-8 by default, so free text is repaired here before it
// enters a payload.
std::string page_text(std::string_view text) { return lossy_utf8(text); }

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(page_text(*text)) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json optional_number(const std::optional<T>& value) {
  // Both arms are spelled as JSON because a number and nullptr share no type. A present 0 stays 0;
  // only an empty optional becomes null.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// An event that cannot be delivered is lost without a trace; the run goes on.
void deliver(AppHandle& app, std::string_view name, const nlohmann::ordered_json& payload) {
  // Covers the emit alone: the payload is built in the caller, so an exception thrown there still
  // propagates.
  try {
    app.emit(name, payload);
  } catch (...) {
  }
}

} // namespace

std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
  case SyncPhase::Disabled: return "disabled";
  case SyncPhase::Idle: return "idle";
  case SyncPhase::Syncing: return "syncing";
  case SyncPhase::Error: return "error";
  case SyncPhase::Waiting: return "waiting";
  }
  return "disabled";
}

std::string_view activity_kind_name(ActivityKind kind) {
  switch (kind) {
  case ActivityKind::Downloaded: return "downloaded";
  case ActivityKind::Uploaded: return "uploaded";
  case ActivityKind::Moved: return "moved";
  case ActivityKind::Folder: return "folder";
  case ActivityKind::Removed: return "removed";
  case ActivityKind::Pushed: return "pushed";
  case ActivityKind::Conflict: return "conflict";
  case ActivityKind::Waiting: return "waiting";
  }
  return "downloaded";
}

std::string_view direction_name(TransferDirection direction) {
  return direction == TransferDirection::Up ? "up" : "down";
}

nlohmann::ordered_json sync_status_json(const SyncStatus& status) {
  // ordered_json keeps insertion order, so moving these assignments changes the serialized text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = phase_name(status.phase);
  out["message"] = optional_text(status.message);
  out["lastSync"] = optional_number(status.lastSync);
  return out;
}

nlohmann::ordered_json activity_json(const Activity& activity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = activity_kind_name(activity.kind);
  out["name"] = page_text(activity.name);
  out["path"] = page_text(activity.path);
  out["at"] = activity.at;
  return out;
}

nlohmann::ordered_json progress_json(const SyncProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = page_text(progress.name);
  out["direction"] = direction_name(progress.direction);
  out["done"] = progress.done;
  out["total"] = optional_number(progress.total);
  return out;
}

std::string serialize_sync_status(const SyncStatus& status) { return sync_status_json(status).dump(); }

std::int64_t now_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The cast truncates toward zero: 1.9 s gives 1, and -1.5 s gives -1, which the next line raises
  // to 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

SyncStatus sync_status_snapshot(AppState& state) { return state.status.copy(); }

void set_sync_status(AppHandle& app, AppState& state, const SyncStatus& status) {
  {
    // The inner block ends the lock before the emit; a listener reading the status meanwhile could
    // otherwise block on it.
    auto held = state.status.lock();
    *held = status;
  }
  deliver(app, kStatusEvent, sync_status_json(status));
}

void emit_activity(AppHandle& app, const Activity& activity) { deliver(app, kActivityEvent, activity_json(activity)); }

void emit_progress(AppHandle& app, const SyncProgress& progress) {
  deliver(app, kProgressEvent, progress_json(progress));
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  // The result is a view into the caller's text and must not outlive it: "zone/a/b.txt" yields its
  // last five characters.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void push_activity(SyncEvents& events, ActivityKind kind, std::string_view path) {
  // Name and path are both strings, so swapping them would still compile. Both are copied, leaving
  // the activity independent of the caller's buffer.
  events.activity(Activity{kind, std::string(last_segment(path)), std::string(path), now_unix_secs()});
}

} // namespace lodera::sync
