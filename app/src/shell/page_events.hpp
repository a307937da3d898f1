#pragma once
// The pace at which the program's events reach the page. Every event the page hears
// costs a trip through the web channel, the renderer and a repaint; during a large sync
// the engine settles hundreds of files a second, far more than anyone can read. So the
// page hears a summary:
// - "sync:activity" goes out as a batch (a JSON array, oldest entry first), at most one
//   batch every `kActivityEvery`; the first entry after a quiet spell goes out at once.
// - "sync:progress" is sent only for files larger than `kWatchedSize` (a smaller one is
//   over before its progress could be read) or of unknown size, at most once every
//   `kProgressEvery` per transfer; the report that completes a transfer always goes out.
// - Any other event first sends what is held back, so the page sees everything in the
//   order the program said it (a run's last progress comes before its "idle" status).
// What the page ends up showing is what it would have shown had it heard every event.
//
// Used on one thread only (the shell's event loop); the clock and the timer are handed
// in, so tests decide when time passes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lodera::shell {

// How far one transfer has come, read from a progress payload.
struct TransferMark {
  std::string key; // the name and the direction: the same transfer from report to report
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// An event as the page receives it: its name, its JSON text and, for progress, the mark.
struct PageEvent {
  std::string name;
  std::string payload_json;
  std::optional<TransferMark> transfer;
};

// The page's form of a program event, or nothing for one the page need not hear (the
// progress of a small file). Safe on any thread: the shell calls it where the event is
// emitted, so dropped events never reach the event loop.
std::optional<PageEvent> page_event(std::string_view name, const nlohmann::ordered_json& payload);

class PageEventPacer {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asks for `tick` after the delay; a new request replaces the one still waiting.
  using Wake = std::function<void(std::chrono::milliseconds delay)>;
  using Deliver = std::function<void(const std::string& name, std::string payload_json)>;

  static constexpr std::uint64_t kWatchedSize = 1024 * 1024;
  // Each delivery costs the page a render and a repaint of its window; at these paces a
  // sync of thousands of small files costs the page's process under a tenth of the
  // pass's CPU, and a large file's percentage still moves several times a second.
  static constexpr std::chrono::milliseconds kProgressEvery{250};
  static constexpr std::chrono::milliseconds kActivityEvery{1000};
  // The page lists the newest 40 activities; older entries of one batch would only be
  // dropped there.
  static constexpr std::size_t kActivityKept = 40;

  PageEventPacer(Clock clock, Wake wake, Deliver deliver);

  void offer(PageEvent event);
  // Sends what has waited long enough, and asks to be woken for the rest.
  void tick();

private:
  struct Transfer {
    std::string key;
    std::chrono::steady_clock::time_point last_sent;
    std::optional<std::string> waiting; // the newest report not sent yet
    std::uint64_t order = 0;            // when `waiting` arrived, to send reports in order
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  void offer_activity(std::string payload_json, TimePoint now);
  void offer_progress(PageEvent event, TimePoint now);
  void send_activity(TimePoint now);
  // Sends the waiting reports (all of them, or those due at `now`) in their order.
  enum class Which { All, Due };
  void send_progress(Which which, TimePoint now);
  void wake_at(TimePoint due, TimePoint now);
  void wake_for_rest(TimePoint now);

  Clock m_clock;
  Wake m_wake;
  Deliver m_deliver;

  std::deque<std::string> m_activity; // entries held back, oldest first
  std::optional<TimePoint> m_activity_sent;
  std::vector<Transfer> m_transfers;
  std::uint64_t m_order = 0;
  std::optional<TimePoint> m_wake_due;
};

} // namespace lodera::shell
