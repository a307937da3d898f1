/*
 * Decides which notifications the outcome of a pass calls for, then words and shows them. The two
 * decide_alerts overloads share failing_since and notified: a failure opens or prolongs a streak,
 * a success closes it. note_left keeps its counts in the same AlertState but touches neither
 * field. The title, body and display functions work from the Alert alone, so they need no
 * AlertState.
 */
#include "sync/alerts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "core/log.hpp"

namespace lodera::sync {

std::vector<Alert> decide_alerts(AlertState& state, std::span<const std::string> conflicts) {
  std::vector<Alert> alerts;
  // Read before the reset below: a streak that ended before its failure was announced ends
  // silently, with no recovery notice.
  if (state.notified) alerts.emplace_back(RecoveredAlert{});
  state.notified = false;
  state.failing_since.reset();
  if (!conflicts.empty()) alerts.emplace_back(ConflictsAlert{{conflicts.begin(), conflicts.end()}});
  return alerts;
}

std::vector<Alert> decide_alerts(AlertState& state, const AppError& error, std::int64_t now) {
  if (!state.failing_since) state.failing_since = now;
  // Stays silent until a success clears the flag, even if a later error is Unauthorized.
  if (state.notified) return {};
  // Wrapping arithmetic: a clock moved far back must not overflow.
  auto lasted =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*state.failing_since));
  // With failures at 1000, 1200 and 1300, the third has lasted 300 and is announced. A clock set
  // back gives a negative duration, which keeps waiting.
  if (error.kind() == ErrorKind::Unauthorized || lasted >= FAILING_ALERT_DELAY) {
    state.notified = true;
    return {FailingAlert{failing_text(error)}};
  }
  return {};
}

std::vector<std::string> note_left(AlertState& state, std::span<const std::string> left) {
  std::map<std::string, unsigned, std::less<>> runs;
  std::vector<std::string> named;
  for (const std::string& path : left) {
    // A path listed twice in one run counts once.
    if (runs.contains(path)) continue;
    auto before = state.left_runs.find(path);
    const unsigned count = before == state.left_runs.end() ? 1 : before->second + 1;
    // Equality names the path once: the stored count stops at 3, so the next run computes 4 and
    // stays quiet.
    if (count == WAITING_NAMED_AFTER) named.push_back(path);
    runs.emplace(path, std::min(count, WAITING_NAMED_AFTER));
  }
  // Replacing the whole map drops the paths absent from this run, so their count restarts at 1.
  state.left_runs = std::move(runs);
  return named;
}

std::string failing_text(const AppError& error) {
  if (error.kind() == ErrorKind::Unauthorized)
    return "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";
  return error.message();
}

namespace {
// Merges the lambdas' call operators so that std::visit picks one by alert type; an alternative
// without a lambda does not compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
} // namespace

std::string alert_title(const Alert& alert) {
  return std::visit(Overload{
                        [](const ConflictsAlert& a) -> std::string {
                          if (a.names.size() == 1) return "Conflit — rien n'a été perdu";
                          return fmt::format("{} conflits — rien n'a été perdu", a.names.size());
                        },
                        [](const FailingAlert&) -> std::string { return "La synchronisation ne passe plus"; },
                        [](const RecoveredAlert&) -> std::string { return "La synchronisation a repris"; },
                    },
                    alert);
}

std::string alert_body(const Alert& alert) {
  return std::visit(
      Overload{
          [](const ConflictsAlert& a) -> std::string {
            if (a.names.size() == 1)
              return fmt::format("Ce fichier a changé des deux côtés. Votre version est à côté, sous « {} ».",
                                 a.names.front());
            return "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit "
                   "…) ».";
          },
          [](const FailingAlert& a) -> std::string {
            return fmt::format("{}\nVos fichiers restent sur cette machine ; rien n'est perdu.", a.text);
          },
          [](const RecoveredAlert&) -> std::string { return "Le drive est de nouveau à jour."; },
      },
      alert);
}

void show_alert(AppHandle& app, const Alert& alert) {
  auto shown = app.notifier().show(alert_title(alert), alert_body(alert));
  if (!shown) log::warn(log::target::alerts, "notification refusée par le système : {}", shown.error());
}

} // namespace lodera::sync
