// The pace of the events the page hears, on a clock and a timer the test turns by hand:
// bursts arrive as a few batches that leave the page showing what every single event
// would have shown, small files bring no progress, large ones a throttled progress that
// always ends complete.
#include <gtest/gtest.h>

#include <deque>
#include <fmt/format.h>

#include "shell/page_events.hpp"
#include "sync/events.hpp"

namespace lodera::shell {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
// Both pauses are taken from the pacer itself, so the tests that step by them keep fitting if the
// values change. A few counts below still assume one second and 250 ms.
constexpr auto kActivityEvery = PageEventPacer::kActivityEvery;
constexpr auto kProgressEvery = PageEventPacer::kProgressEvery;

// One delivery to the page, with the hand-turned clock's time at that moment, so a test can
// measure the gap between two deliveries exactly.
struct Delivered {
  std::string name;
  json payload;
  std::chrono::steady_clock::time_point at;
};

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::size_t kPageLines = 40; // the page keeps its newest 40 activities

// Gives entry n its own name, path and time, so a lost, repeated or swapped entry changes the
// comparison. Number 3, for example, is `f3.pdf` in `/Docs`.
json activity(int n) {
  return sync::activity_json(sync::Activity{sync::ActivityKind::Downloaded, fmt::format("f{}.pdf", n),
                                            fmt::format("/Docs/f{}.pdf", n), 1765735500 + n});
}

json progress(std::string name, std::uint64_t done, std::optional<std::uint64_t> total,
              sync::TransferDirection direction = sync::TransferDirection::Down) {
  return sync::progress_json(sync::SyncProgress{std::move(name), direction, done, total});
}

// The page's list: each entry goes on top, the newest 40 stay.
void apply_to_page(std::deque<json>& lines, const json& entry) {
  lines.push_front(entry);
  // The new entry went in at the front, so the one dropped at the back is the oldest. The list
  // passes 40 by at most one, so a single removal is enough.
  if (lines.size() > kPageLines) lines.pop_back();
}

class PacerFixture : public ::testing::Test {
protected:
  // Offers as the shell does: what `page_event` drops never reaches the pacer.
  void offer(std::string_view name, const json& payload) {
    if (auto event = page_event(name, payload)) pacer.offer(std::move(*event));
  }

  // Lets time pass; the timer fires (once, like a single-shot timer) when its moment comes.
  void advance(std::chrono::milliseconds span) {
    const auto until = now + span;
    // A loop, because `tick` may ask for the timer again within the same span. Ten seconds passed
    // in one call can thus hold several firings, each at its own time.
    while (timer_due && *timer_due <= until) {
      now = *timer_due;
      // Cleared before `tick`, which may set a new moment. Clearing it afterwards would erase that
      // one and the held events would stay behind.
      timer_due.reset();
      pacer.tick();
    }
    now = until;
  }

  std::vector<Delivered> of(std::string_view name) const {
    std::vector<Delivered> found;
    for (const auto& d : delivered)
      if (d.name == name) found.push_back(d);
    return found;
  }

  // What the page lists after the deliveries so far: each batch, oldest entry first.
  std::deque<json> page_lines() const {
    std::deque<json> lines;
    for (const auto& d : of(sync::kActivityEvent)) {
      EXPECT_TRUE(d.payload.is_array()) << d.payload.dump();
      // A batch lists its oldest entry first, so adding them one by one leaves the newest on top,
      // just as single events would.
      for (const auto& entry : d.payload) apply_to_page(lines, entry);
    }
    return lines;
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // There is one timer slot: a new request replaces the moment set before, and an empty value
  // means that the pacer waits for nothing.
  std::optional<std::chrono::steady_clock::time_point> timer_due;
  std::vector<Delivered> delivered;
  // Declared after the clock, the timer slot and the list because its three callbacks use them.
  // They stand in for the clock, the timer and the page.
  PageEventPacer pacer{[this] { return now; }, [this](std::chrono::milliseconds delay) { timer_due = now + delay; },
                       [this](const std::string& name, std::string text) {
                         delivered.push_back({name, json::parse(text), now});
                       }};
};

TEST_F(PacerFixture, ABurstOfSettledFilesReachesThePageAsTwoDeliveriesInOrder) {
  // No time passes between these offers. The first finds no pause running and leaves at once; the
  // other 29 fall within the pause it starts.
  for (int n = 1; n <= 30; ++n) offer(sync::kActivityEvent, activity(n));
  // The first entry at once, the rest held for the next batch.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, json::array({activity(1)}));
  advance(kActivityEvery - 1ms);
  EXPECT_EQ(delivered.size(), 1u) << "nothing before the pause is over";
  advance(1ms);
  ASSERT_EQ(delivered.size(), 2u);
  json rest = json::array();
  for (int n = 2; n <= 30; ++n) rest.push_back(activity(n));
  EXPECT_EQ(delivered[1].payload, rest);
  advance(10s);
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(timer_due) << "nothing left to wake for";
}

TEST_F(PacerFixture, ThreeThousandFilesOverThreeSecondsLeaveThePageWithTheSameLinesInAHandfulOfBatches) {
  std::deque<json> every_event;
  for (int n = 1; n <= 3000; ++n) {
    offer(sync::kActivityEvent, activity(n));
    apply_to_page(every_event, activity(n));
    advance(1ms);
  }
  advance(kActivityEvery);
  const auto batches = of(sync::kActivityEvent);
  // Entry n is offered at n - 1 ms, so batches a second apart fall at 0, 1000, 2000 and 3000 ms.
  // That makes four, and the limit leaves room for one more.
  EXPECT_LE(batches.size(), 5u) << "one at once, then at most one a second";
  // About a thousand entries gather in each pause, but the page keeps 40 of them. The older ones
  // can be left out of the batch without changing what the page shows, which the next check
  // confirms.
  for (const auto& batch : batches) EXPECT_LE(batch.payload.size(), kPageLines);
  EXPECT_EQ(page_lines(), every_event);
}

TEST_F(PacerFixture, ASettledFileAfterAQuietSpellGoesOutAtOnce) {
  offer(sync::kActivityEvent, activity(1));
  advance(kActivityEvery + 50ms);
  offer(sync::kActivityEvent, activity(2));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].payload, json::array({activity(2)}));
}

TEST_F(PacerFixture, FilesUpToOneMebibyteBringNoProgress) {
  // The limit itself is included: a file of exactly 1 MiB is still small. With size 1 the integer
  // division gives 0 up to 99 percent and 1 at 100.
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4096}, MiB}) {
    for (std::uint64_t percent = 1; percent <= 100; ++percent) {
      offer(sync::kProgressEvent, progress("petit.txt", size * percent / 100, size));
      offer(sync::kProgressEvent, progress("petit.txt", size * percent / 100, size, sync::TransferDirection::Up));
    }
    advance(1s);
  }
  EXPECT_TRUE(delivered.empty()) << delivered.front().payload.dump();
  // Small files must not even set the timer, so their reports leave no state behind in the pacer.
  EXPECT_FALSE(timer_due);
}

TEST_F(PacerFixture, ALargeFilesProgressIsThrottledAndItsCompletionDelivered) {
  const std::uint64_t size = 256 * MiB;
  // A report per percent, one every 8 ms: 800 ms for the whole file.
  for (std::uint64_t percent = 1; percent <= 100; ++percent) {
    offer(sync::kProgressEvent, progress("film.mkv", size * percent / 100, size));
    // There are 99 steps of 8 ms, so the completion comes at 792 ms. With reports at 0, 250, 500
    // and 750 ms before it, that makes the five deliveries allowed below.
    if (percent < 100) advance(8ms);
  }
  const auto sent = of(sync::kProgressEvent);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_LE(sent.size(), 5u) << "at most one each 250 ms, and the completion";
  EXPECT_EQ(sent.front().payload, progress("film.mkv", size / 100, size));
  EXPECT_EQ(sent.back().payload, progress("film.mkv", size, size)) << "the completion is delivered at once";
  // The last gap is left out because the completion does not wait for the pause: from 750 to 792
  // ms is just 42 ms.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, kProgressEvery);
  advance(1s);
  EXPECT_EQ(of(sync::kProgressEvent).size(), sent.size()) << "nothing stale after the completion";
}

TEST_F(PacerFixture, AStalledTransferShowsItsLatestReportOnceThePauseIsOver) {
  const std::uint64_t size = 8 * MiB;
  offer(sync::kProgressEvent, progress("lent.iso", size / 100, size, sync::TransferDirection::Up));
  advance(10ms);
  offer(sync::kProgressEvent, progress("lent.iso", size * 2 / 100, size, sync::TransferDirection::Up));
  // Replaces the 2 percent report held before it. A held report is a state and not an entry in a
  // list, so the newest one is enough.
  offer(sync::kProgressEvent, progress("lent.iso", size * 3 / 100, size, sync::TransferDirection::Up));
  EXPECT_EQ(delivered.size(), 1u);
  advance(kProgressEvery - 10ms);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].payload, progress("lent.iso", size * 3 / 100, size, sync::TransferDirection::Up));
}

// A transfer is known by its name and direction together. If the name alone were used, the upload
// of `a.bin` would be held behind its download and the count would be 2.
TEST_F(PacerFixture, TransfersArePacedEachOnTheirOwn) {
  const std::uint64_t size = 4 * MiB;
  // The same name in both directions, and two names: three transfers.
  for (auto [name, direction] :
       {std::pair{"a.bin", sync::TransferDirection::Down}, std::pair{"a.bin", sync::TransferDirection::Up},
        std::pair{"b.bin", sync::TransferDirection::Down}})
    offer(sync::kProgressEvent, progress(name, 1, size, direction));
  EXPECT_EQ(of(sync::kProgressEvent).size(), 3u);
}

// Without a total there is no size to hold against the limit for small files, so 4096 bytes are
// reported here although a known size of 4096 brings nothing.
TEST_F(PacerFixture, AFileOfUnknownSizeShowsItsOneReport) {
  offer(sync::kProgressEvent, progress("sans-taille.bin", 4096, std::nullopt));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, progress("sans-taille.bin", 4096, std::nullopt));
}

TEST_F(PacerFixture, AnyOtherEventSendsWhatWasHeldBackFirstInOrder) {
  const std::uint64_t size = 2 * MiB;
  offer(sync::kActivityEvent, activity(1));
  offer(sync::kProgressEvent, progress("x.bin", size / 10, size));
  offer(sync::kProgressEvent, progress("y.bin", size / 10, size));
  offer(sync::kActivityEvent, activity(2));
  offer(sync::kProgressEvent, progress("y.bin", size / 5, size));
  offer(sync::kProgressEvent, progress("x.bin", size / 5, size));
  offer(sync::kActivityEvent, activity(3));
  const json idle = sync::sync_status_json(sync::SyncStatus{sync::SyncPhase::Idle, "À jour", 1765735600});
  offer(sync::kStatusEvent, idle);

  std::vector<std::string> order;
  for (const auto& d : delivered) order.push_back(d.name + " " + d.payload.dump());
  // The held events leave in the order in which their place was first taken: the activities, then
  // `y.bin`, then `x.bin`. Activity 3 was offered last but joins activity 2 in the batch already
  // waiting. The status follows them, so the page hears of the end after what led up to it.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "sync:activity " + json::array({activity(1)}).dump(),
                       "sync:progress " + progress("x.bin", size / 10, size).dump(),
                       "sync:progress " + progress("y.bin", size / 10, size).dump(),
                       "sync:activity " + json::array({activity(2), activity(3)}).dump(),
                       "sync:progress " + progress("y.bin", size / 5, size).dump(),
                       "sync:progress " + progress("x.bin", size / 5, size).dump(),
                       "sync:status " + idle.dump(),
                   }));
  advance(1s);
  EXPECT_EQ(delivered.size(), order.size()) << "no progress after the run's last status";
}

TEST_F(PacerFixture, AnEarlyTimerOnlyWaitsAgain) {
  offer(sync::kActivityEvent, activity(1));
  offer(sync::kActivityEvent, activity(2));
  ASSERT_TRUE(timer_due);
  // Clears the slot as a real firing would, but leaves the clock alone, so `tick` comes a full
  // pause too soon.
  timer_due.reset();
  pacer.tick(); // fired before its time: nothing is due yet
  EXPECT_EQ(delivered.size(), 1u);
  // The pacer must ask for the timer again. Without that, activity 2 would stay held until some
  // other event pushed it out.
  ASSERT_TRUE(timer_due);
  advance(kActivityEvery);
  EXPECT_EQ(delivered.size(), 2u);
}

} // namespace
} // namespace lodera::shell
