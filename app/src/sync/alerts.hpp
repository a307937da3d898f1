#pragma once
// Failure and recovery notifications: the memory of the current failure streak, the
// rule that turns the outcome of a pass into at most two notifications, and their texts;
// and the memory of the paths runs keep leaving for the next one, named once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace lodera {
class AppHandle;
}

namespace lodera::sync {

struct AlertState {
  // End time of the first failed run of the current streak; absent after a success.
  std::optional<std::int64_t> failing_since;
  // The failing notification of the current streak has been decided.
  bool notified = false;
  // Each path the last successful runs left for the next one: in how many of them in a
  // row (counted up to WAITING_NAMED_AFTER). A path that goes through is forgotten.
  std::map<std::string, unsigned, std::less<>> left_runs;

  bool operator==(const AlertState&) const = default;
};

// How long failures must last before they are announced (Unauthorized: at once).
inline constexpr std::int64_t FAILING_ALERT_DELAY = 300;

struct ConflictsAlert {
  std::vector<std::string> names; // never empty
  bool operator==(const ConflictsAlert&) const = default;
};
struct FailingAlert {
  std::string text;
  bool operator==(const FailingAlert&) const = default;
};
struct RecoveredAlert {
  bool operator==(const RecoveredAlert&) const = default;
};
using Alert = std::variant<ConflictsAlert, FailingAlert, RecoveredAlert>;

// A successful pass, with the conflict-copy names it made: [], [Recovered],
// [Conflicts] or [Recovered, Conflicts]. Call with the `alerts` lock held.
std::vector<Alert> decide_alerts(AlertState& state, std::span<const std::string> conflicts);
// A failed pass that ended at `now` (`now_unix_secs`): [Failing] once per streak, at
// once for Unauthorized, else when the streak has lasted FAILING_ALERT_DELAY seconds.
std::vector<Alert> decide_alerts(AlertState& state, const AppError& error, std::int64_t now);

// How many successful runs in a row must leave a path before it is named, once.
inline constexpr unsigned WAITING_NAMED_AFTER = 3;

// A successful pass that left `left` for the next one: counts each path's runs in a row
// and answers the paths that have just reached WAITING_NAMED_AFTER (each is answered
// once per streak). A failed pass changes nothing. Call with the `alerts` lock held.
std::vector<std::string> note_left(AlertState& state, std::span<const std::string> left);

// The text a Failing alert carries for this error.
std::string failing_text(const AppError& error);

std::string alert_title(const Alert& alert);
std::string alert_body(const Alert& alert);

// Shows one notification through the application's notifier. A refusal by the system is
// logged as a warning and otherwise ignored, so the next alert is still shown.
void show_alert(AppHandle& app, const Alert& alert);

} // namespace lodera::sync
