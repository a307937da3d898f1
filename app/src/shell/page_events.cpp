/*
 * Turns program events into the page's form and thins them out over time. `page_event` filters
 * without shared state; its result goes to `offer`, which delivers it or holds it back, activity
 * in `m_activity` and progress in its entry of `m_transfers`. Holding something back also requests
 * a wake-up through `wake_at`, and `tick` then sends what is due and asks again for the rest.
 */
#include "shell/page_events.hpp"

#include <algorithm>

#include "sync/events.hpp"

namespace lodera::shell {

namespace {

using json = nlohmann::ordered_json;

// Negative, fractional and text values give nothing, and so does a positive number stored from a
// signed C++ integer, which the JSON library keeps as signed.
std::optional<std::uint64_t> unsigned_member(const json& payload, const char* key) {
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::string text_member(const json& payload, const char* key) {
  auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

TransferMark transfer_mark(const json& payload) {
  if (!payload.is_object()) return {};
  // "/" cannot appear in a file name, so the key of one transfer is never another's.
  return TransferMark{text_member(payload, "direction") + "/" + text_member(payload, "name"),
                      unsigned_member(payload, "done").value_or(0), unsigned_member(payload, "total")};
}

// A transfer of unknown size never completes here.
bool completes(const TransferMark& mark) { return mark.total && mark.done >= *mark.total; }

} // namespace

std::optional<PageEvent> page_event(std::string_view name, const nlohmann::ordered_json& payload) {
  PageEvent event{std::string(name), {}, std::nullopt};
  if (name == sync::kProgressEvent) {
    TransferMark mark = transfer_mark(payload);
    // The limit itself is still small: a total of 1048576 is dropped, its completing report
    // included, while 1048577 passes.
    if (mark.total && *mark.total <= PageEventPacer::kWatchedSize) return std::nullopt;
    event.transfer = std::move(mark);
  }
  // Replace rather than throw on text that is not UTF-8: an event must never fail.
  event.payload_json = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  return event;
}

PageEventPacer::PageEventPacer(Clock clock, Wake wake, Deliver deliver)
    : m_clock(std::move(clock)), m_wake(std::move(wake)), m_deliver(std::move(deliver)) {}

void PageEventPacer::offer(PageEvent event) {
  const TimePoint now = m_clock();
  if (event.name == sync::kActivityEvent) return offer_activity(std::move(event.payload_json), now);
  if (event.name == sync::kProgressEvent) return offer_progress(std::move(event), now);
  // This flush ignores the pace, and the pauses start over from `now`.
  send_activity(now);
  send_progress(Which::All, now);
  m_deliver(event.name, std::move(event.payload_json));
}

void PageEventPacer::tick() {
  const TimePoint now = m_clock();
  // The wake-up that led here is spent. Left set, it would make `wake_at` refuse later requests.
  m_wake_due.reset();
  // Held entries imply that `m_activity_sent` is set, because the very first entry goes out at
  // once.
  if (!m_activity.empty() && now >= *m_activity_sent + kActivityEvery) send_activity(now);
  send_progress(Which::Due, now);
  wake_for_rest(now);
}

void PageEventPacer::offer_activity(std::string payload_json, TimePoint now) {
  m_activity.push_back(std::move(payload_json));
  if (m_activity.size() > kActivityKept) m_activity.pop_front();
  // A size of 1 means nothing was held before this entry. With a batch sent at 0 ms, entries at
  // 100 and 200 ms wait and leave together at 1000 ms.
  if (m_activity.size() == 1 && (!m_activity_sent || now >= *m_activity_sent + kActivityEvery))
    send_activity(now);
  else
    wake_at(*m_activity_sent + kActivityEvery, now);
}

void PageEventPacer::offer_progress(PageEvent event, TimePoint now) {
  if (!event.transfer) return m_deliver(event.name, std::move(event.payload_json));
  const TransferMark& mark = *event.transfer;
  // Transfers that wait for nothing and whose pause is over hold nothing back any more.
  std::erase_if(m_transfers, [&](const Transfer& t) { return !t.waiting && now >= t.last_sent + kProgressEvery; });
  auto known = std::ranges::find(m_transfers, mark.key, &Transfer::key);
  if (completes(mark)) {
    // The completing report supersedes whatever of the same transfer still waits.
    if (known != m_transfers.end()) m_transfers.erase(known);
    m_deliver(event.name, std::move(event.payload_json));
    return;
  }
  if (known == m_transfers.end()) {
    m_transfers.push_back(Transfer{mark.key, now, std::nullopt, 0});
    m_deliver(event.name, std::move(event.payload_json));
    return;
  }
  // Reached only when a held report is overdue, as idle entries past their pause were just erased.
  // The newer report takes its place.
  if (now >= known->last_sent + kProgressEvery) {
    known->waiting.reset();
    known->last_sent = now;
    m_deliver(event.name, std::move(event.payload_json));
    return;
  }
  // With reports at 0, 100 and 200 ms, the first is sent at once, the third replaces the second,
  // and it leaves at 250 ms.
  known->waiting = std::move(event.payload_json);
  known->order = ++m_order;
  wake_at(known->last_sent + kProgressEvery, now);
}

void PageEventPacer::send_activity(TimePoint now) {
  if (m_activity.empty()) return;
  std::string batch = "[";
  for (const std::string& entry : m_activity) {
    if (batch.size() > 1) batch += ',';
    batch += entry;
  }
  batch += ']';
  m_activity.clear();
  m_activity_sent = now;
  m_deliver(std::string(sync::kActivityEvent), std::move(batch));
}

void PageEventPacer::send_progress(Which which, TimePoint now) {
  // These pointers hold only while `m_transfers` neither grows nor shrinks, so `m_deliver` must
  // not call `offer` from within.
  std::vector<Transfer*> ready;
  for (Transfer& t : m_transfers)
    if (t.waiting && (which == Which::All || now >= t.last_sent + kProgressEvery)) ready.push_back(&t);
  // `m_transfers` is in order of first report, which may differ from the order in which the
  // waiting ones arrived.
  std::ranges::sort(ready, {}, &Transfer::order);
  for (Transfer* t : ready) {
    std::string payload = std::move(*t->waiting);
    t->waiting.reset();
    // The entry stays, with nothing waiting, to keep the pause for the next report.
    t->last_sent = now;
    m_deliver(std::string(sync::kProgressEvent), std::move(payload));
  }
}

void PageEventPacer::wake_at(TimePoint due, TimePoint now) {
  // An earlier wake-up covers this one, since `tick` asks again for whatever remains.
  if (m_wake_due && *m_wake_due <= due) return;
  m_wake_due = due;
  // Rounded up, as waking a fraction early would find nothing due. A moment already past gives a
  // delay of 0.
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  m_wake(std::max(delay, std::chrono::milliseconds(0)));
}

void PageEventPacer::wake_for_rest(TimePoint now) {
  if (!m_activity.empty()) wake_at(*m_activity_sent + kActivityEvery, now);
  for (const Transfer& t : m_transfers)
    if (t.waiting) wake_at(t.last_sent + kProgressEvery, now);
}

} // namespace lodera::shell
