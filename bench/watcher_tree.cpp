// Setting up the recursive watch of a tree of 10,000 folders: time, watches in place and
// the memory this process gains (the kernel's own cost is about 1 KiB per watch on top).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/inotify_watcher.hpp"
#include "temp_dir.hpp"

namespace {

using lodera::WatchDelivery;
using lodera::platform::InotifyWatcher;
using lodera::testing::TempDir;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_WatchTree(benchmark::State& state) {
  const int top = static_cast<int>(state.range(0));
  const int below = static_cast<int>(state.range(1));
  TempDir dir;
  for (int a = 0; a < top; ++a)
    for (int b = 0; b < below; ++b)
      std::filesystem::create_directories(dir.path() / fmt::format("d{:03}", a) / fmt::format("s{:03}", b));
  std::size_t watched = 0;
  long rss_gain = 0;
  for (auto _ : state) {
    long before = rss_kib();
    auto watcher = InotifyWatcher::create([](const WatchDelivery&) {});
    if (!watcher || !(*watcher)->watch(dir.path())) {
      state.SkipWithError("watch failed");
      break;
    }
    watched = (*watcher)->watched_folders();
    rss_gain = std::max(rss_gain, rss_kib() - before); // the first set-up shows it; later ones reuse freed memory
    state.PauseTiming();
    watcher->reset();
    state.ResumeTiming();
  }
  state.counters["folders_watched"] = static_cast<double>(watched);
  state.counters["rss_gain_kib"] = static_cast<double>(rss_gain);
}
BENCHMARK(BM_WatchTree)->Args({100, 99})->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
