// parse_multistatus (with finish_entry for every response) on answers of 1,000, 10,000
// and 100,000 entries: entries per second, and the peak heap the read takes. Then the
// whole propfind over loopback (the answer received, held and read): its peak resident
// memory per entry beside the floor, the answer's own bytes per entry (holding it once).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>

#include <fstream>
#include <thread>

#include "scripted_http.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind.hpp"

namespace {

// Live heap bytes and their highest value since the last reset. Both are atomic because the
// replaced operators below run on whichever thread allocates, including the one started for a
// propfind.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  // fetch_add returns the value from before the addition, so n is added again to get the total
  // with this block in it.
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop ends once this total is
  // stored or another thread has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

} // namespace

// Counts live heap bytes so the benchmark can report the reader's peak.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so at least
  // one byte is requested.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size rather than n: delete gets only the pointer and must subtract exactly
  // what was added here.
  note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, after which the block may no longer be queried.
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
// Ignores the size it is given, since the count was made in usable bytes, which may exceed it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Builds a listing in which every tenth entry is a folder, with a trailing slash and no length.
// Entry 123 is the file /Zone/Dossier%201/fichier%20n%C2%B0123.pdf with length 1000 + 123 * 7 =
// 1861; entry 120 is a folder.
std::string answer_with(std::size_t entries) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  // An estimate per entry that spares regrowth while appending; a longer body would still be
  // correct.
  body.reserve(entries * 420);
  for (std::size_t i = 0; i < entries; ++i) {
    bool dir = i % 10 == 0;
    body += "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n<D:href>/Zone/Dossier%20";
    body += std::to_string(i / 100);
    body += "/fichier%20n%C2%B0";
    body += std::to_string(i);
    body += dir ? "/" : ".pdf";
    body += "</D:href>\n<D:propstat>\n<D:prop>\n";
    body += dir ? "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n" : "<lp1:resourcetype/>\n";
    if (!dir) body += "<lp1:getcontentlength>" + std::to_string(1000 + i * 7) + "</lp1:getcontentlength>\n";
    body += "<lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified>\n"
            "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
  }
  body += "</D:multistatus>\n";
  return body;
}

void BM_ParseMultistatus(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const std::string body = answer_with(entries);
  std::size_t peak = 0;
  for (auto _ : state) {
    // The body is already live here, so subtracting this baseline leaves only what the parse
    // itself allocates, its result included.
    const std::size_t before = g_live.load();
    // Restarts the high-water mark at the baseline, otherwise an earlier iteration's peak would
    // carry over.
    g_peak.store(before);
    auto parsed = lodera::webdav::parse_multistatus(body);
    if (!parsed || parsed->size() != entries) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(parsed);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_B_per_entry"] = static_cast<double>(peak) / static_cast<double>(entries);
}
BENCHMARK(BM_ParseMultistatus)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Returns a field of the process status in bytes, or 0 if it is absent. stoull skips the blanks
// after the colon and stops before the unit, so "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
std::size_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

void BM_PropfindWhole(benchmark::State& state) {
  using lodera::testing::ScriptedHttp;
  const auto entries = static_cast<std::size_t>(state.range(0));
  // Without a length, as Apache sends a listing.
  const std::string reply =
      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\nConnection: close\r\n\r\n" +
      answer_with(entries);
  // The handler holds reply by reference, so reply must stay declared before the server in order
  // to outlive it.
  ScriptedHttp server([&reply](const ScriptedHttp::Request&) { return ScriptedHttp::Reply{reply, true}; });
  auto http = lodera::http::HttpClient::create();
  lodera::webdav::DavClient client{server.base_url(), "alice", "jeton", *http};
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = status_bytes("VmRSS");
    // Writing 5 resets VmHWM to the current resident size, giving each iteration its own peak. The
    // temporary stream closes at the end of the statement, so the write is done before the thread
    // starts.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::thread([&] {
      auto listed = lodera::webdav::propfind(client, "/Zone/", 1);
      if (!listed || listed->size() != entries) state.SkipWithError("wrong entry count");
    }).join();
    // The list is already destroyed when join returns, but VmHWM keeps the highest point reached
    // while it was being built.
    peak = std::max(peak, status_bytes("VmHWM") - before);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
  state.counters["body_MiB"] = static_cast<double>(reply.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_B_per_entry"] = static_cast<double>(peak) / static_cast<double>(entries);
  // Headers are counted in the floor along with the body.
  state.counters["floor_B_per_entry"] = static_cast<double>(reply.size()) / static_cast<double>(entries);
}
// The work happens on another thread, so rates are taken from wall time; the main thread's CPU
// time would mostly miss it.
BENCHMARK(BM_PropfindWhole)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
