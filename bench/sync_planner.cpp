// The planner alone at 10^4, 10^5 and 10^6 paths, in four shapes: nothing changed, a
// first sync (the vault only), a mass deletion (the folder emptied) and many renames.
// Each measure runs in a child process: the time of make_plan and the peak memory it
// adds over its inputs. Both should grow linearly with the paths.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sync/plan.hpp"

namespace {

using namespace lodera::sync;

enum class Shape { Idle, FirstSync, MassDeletion, Renames };
const char* name(Shape s) {
  switch (s) {
  case Shape::Idle: return "idle";
  case Shape::FirstSync: return "first sync";
  case Shape::MassDeletion: return "mass deletion";
  case Shape::Renames: return "many renames";
  }
  return "";
}

std::string file_path(std::size_t i, const char* prefix) {
  return "/Z/d" + std::to_string(i / 100) + "/" + prefix + std::to_string(i);
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void measure(Shape shape, std::size_t n) {
  RemoteListing remote;
  LocalScan local;
  RowMap rows;
  for (std::size_t i = 0; i < n; ++i) {
    const auto size = static_cast<std::int64_t>(1000 + i);
    const std::int64_t mtime = 1'700'000'000 + static_cast<std::int64_t>(i);
    std::string path = file_path(i, "f");
    if (shape != Shape::FirstSync) rows[path] = {path, false, size, mtime, size, mtime};
    remote[path] = {path, "", false, static_cast<std::uint64_t>(size), mtime};
    if (shape == Shape::Idle) local[path] = {static_cast<std::uint64_t>(size), mtime, false};
    if (shape == Shape::Renames) local[file_path(i, "renamed")] = {static_cast<std::uint64_t>(size), mtime, false};
  }
  for (std::size_t d = 0; d <= n / 100; ++d) {
    std::string path = "/Z/d" + std::to_string(d);
    remote[path] = {path, "", true, {}, {}};
    if (shape != Shape::MassDeletion) local[path] = {0, 0, true};
    if (shape != Shape::FirstSync) rows[path] = {path, true, {}, {}, {}, {}};
  }
  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  PassPlan plan = make_plan(remote, local, rows);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-14s %9zu paths %9.3f s %8.0f ns/path   plan peak +%7ld MiB   %zu file actions\n", name(shape), n,
              seconds, seconds * 1e9 / static_cast<double>(n), (peak_kib() - before) / 1024, plan.file_actions.size());
  std::fflush(stdout);
}

} // namespace

int main() {
  for (auto shape : {Shape::Idle, Shape::FirstSync, Shape::MassDeletion, Shape::Renames})
    for (std::size_t n : {10'000u, 100'000u, 1'000'000u}) {
      pid_t pid = ::fork();
      if (pid == 0) {
        measure(shape, n);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  return 0;
}
