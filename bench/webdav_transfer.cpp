// Transfers against a loopback Apache, compared in the same run with the curl command
// line fetching the same files over one kept-alive connection (the best any client that
// makes one request per file can do):
//   - 1,000 files of 16 KiB downloaded one after another (dav_download_to) and uploaded
//     (dav_put);
//   - one 64 MiB file each way;
//   - 1,000 listings of a folder (PROPFIND, Depth 1), the remote walk's request.
// Counters: files/s or MB/s for both, our time over curl's, and the CPU share of each.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apache_dav.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind.hpp"

namespace {

using lodera::testing::ApacheDav;
using namespace lodera::webdav;

constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallSize = 16 * 1024;
constexpr std::size_t kLargeSize = 64u << 20;

struct Setup {
  std::unique_ptr<ApacheDav> server;
  DavClient client;
  std::filesystem::path scratch;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    auto started = ApacheDav::start();
    if (!started) {
      std::fprintf(stderr, "apache: %s\n", started.error().c_str());
      std::exit(1);
    }
    out.server = std::move(*started);
    out.client = *build_dav_client(out.server->base_url(), out.server->user(), out.server->password());
    std::string small(kSmallSize, 's');
    out.server->make_dir("small");
    out.server->make_dir("up");
    for (int i = 0; i < kSmallFiles; ++i) out.server->put_file("small/f" + std::to_string(i) + ".bin", small);
    out.server->put_file("large.bin", std::string(kLargeSize, 'L'));
    out.scratch = out.server->dir() / "scratch";
    std::filesystem::create_directories(out.scratch);
    std::ofstream(out.scratch / "small.src", std::ios::binary) << small;
    std::ofstream(out.scratch / "large.src", std::ios::binary) << std::string(kLargeSize, 'U');
    return out;
  }();
  return s;
}

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs curl with a config file (one invocation, one connection for every URL); answers
// its CPU seconds.
double run_curl(const std::string& config_text) {
  auto config = setup().scratch / "curl.cfg";
  std::ofstream(config) << config_text;
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("curl", "curl", "--silent", "--show-error", "--fail", "--http1.1", "--config", config.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "curl failed\n");
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

std::string curl_auth() { return "user = \"" + setup().server->user() + ":" + setup().server->password() + "\"\n"; }

// Runs our transfer and curl's alternately in every iteration, so both see the same
// machine load; the manual time is ours, and `vs_curl` is our time over curl's (the
// target is at most 1.3).
template <class Ours, class Curl>
void paired(benchmark::State& state, double units, const char* rate_name, Ours&& ours, Curl&& curl) {
  double ours_total = 0, curl_total = 0, ours_cpu = 0, curl_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    ours();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours_cpu += cpu_seconds(RUSAGE_SELF) - cpu_before;
    ours_total += wall;
    state.SetIterationTime(wall);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    curl_cpu += curl();
    curl_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(rate_name) + "/s"] = units * n / ours_total;
  state.counters[std::string("curl_") + rate_name + "/s"] = units * n / curl_total;
  state.counters["vs_curl"] = ours_total / curl_total;
  state.counters["cpu_pct"] = 100.0 * ours_cpu / ours_total;
  state.counters["curl_cpu_pct"] = 100.0 * curl_cpu / curl_total;
}

lodera::http::ChunkSource memory_source(const std::string& data) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&data, offset](std::span<char> buffer) -> lodera::Result<std::size_t> {
    std::size_t n = std::min(buffer.size(), data.size() - *offset);
    std::memcpy(buffer.data(), data.data() + *offset, n);
    *offset += n;
    return n;
  };
}

void BM_SmallFilesDownload(benchmark::State& state) {
  auto& s = setup();
  std::string config = curl_auth();
  for (int i = 0; i < kSmallFiles; ++i)
    config += "url = \"" + s.server->base_url() + "/small/f" + std::to_string(i) + ".bin\"\noutput = \"" +
              (s.scratch / "curl-dl.bin").string() + "\"\n";
  paired(
      state, kSmallFiles, "files",
      [&] {
        for (int i = 0; i < kSmallFiles; ++i) {
          auto got = dav_download_to(s.client, "/small/f" + std::to_string(i) + ".bin", s.scratch / "dl.bin");
          if (!got || *got != kSmallSize) std::abort();
        }
      },
      [&] { return run_curl(config); });
}

void BM_SmallFilesUpload(benchmark::State& state) {
  auto& s = setup();
  const std::string data(kSmallSize, 'u');
  std::string config = curl_auth();
  for (int i = 0; i < kSmallFiles; ++i)
    config += "upload-file = \"" + (s.scratch / "small.src").string() + "\"\nurl = \"" + s.server->base_url() +
              "/up/c" + std::to_string(i) + ".bin\"\n";
  paired(
      state, kSmallFiles, "files",
      [&] {
        for (int i = 0; i < kSmallFiles; ++i)
          if (!dav_put(s.client, "/up/f" + std::to_string(i) + ".bin", memory_source(data), data.size())) std::abort();
      },
      [&] { return run_curl(config); });
}

void BM_LargeFileDownload(benchmark::State& state) {
  auto& s = setup();
  std::string config = curl_auth() + "url = \"" + s.server->base_url() + "/large.bin\"\noutput = \"" +
                       (s.scratch / "large.curl").string() + "\"\n";
  paired(
      state, kLargeSize / 1e6, "MB",
      [&] {
        auto got = dav_download_to(s.client, "/large.bin", s.scratch / "large.dl");
        if (!got || *got != kLargeSize) std::abort();
      },
      [&] { return run_curl(config); });
}

void BM_LargeFileUpload(benchmark::State& state) {
  auto& s = setup();
  std::string config = curl_auth() + "upload-file = \"" + (s.scratch / "large.src").string() + "\"\nurl = \"" +
                       s.server->base_url() + "/up/large-curl.bin\"\n";
  paired(
      state, kLargeSize / 1e6, "MB",
      [&] {
        if (!dav_upload_from(s.client, "/up/large.bin", s.scratch / "large.src")) std::abort();
      },
      [&] { return run_curl(config); });
}

// The remote walk's request: a folder of ten files listed with Depth 1, 1,000 times, by
// propfind and by curl sending the same headers and body.
void BM_FolderListings(benchmark::State& state) {
  auto& s = setup();
  constexpr int kListings = 1000;
  static bool made = [&] {
    s.server->make_dir("listed");
    for (int i = 0; i < 10; ++i) s.server->put_file("listed/f" + std::to_string(i) + ".txt", "x");
    std::ofstream(s.scratch / "propfind.xml", std::ios::binary) << PROPFIND_BODY;
    return true;
  }();
  (void)made;
  // One operation per listing: "next" forgets every option before it, the credentials
  // included, so each operation names them again.
  std::string config;
  for (int i = 0; i < kListings; ++i)
    config += std::string(i ? "next\n" : "") + curl_auth() +
              "fail\nrequest = \"PROPFIND\"\nheader = \"Depth: 1\"\nheader = \"Content-Type: application/xml; "
              "charset=utf-8\"\ndata-binary = \"@" +
              (s.scratch / "propfind.xml").string() + "\"\nurl = \"" + s.server->base_url() +
              "/listed/\"\noutput = \"/dev/null\"\n";
  paired(
      state, kListings, "listings",
      [&] {
        for (int i = 0; i < kListings; ++i) {
          auto got = propfind(s.client, "/listed/", 1);
          if (!got || got->size() != 10) {
            std::fprintf(stderr, "listing: %s\n",
                         got ? std::to_string(got->size()).c_str() : got.error().message().c_str());
            std::abort();
          }
        }
      },
      [&] { return run_curl(config); });
}

#define TRANSFER_BENCH(fn) BENCHMARK(fn)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_SmallFilesDownload);
TRANSFER_BENCH(BM_SmallFilesUpload);
TRANSFER_BENCH(BM_LargeFileDownload);
TRANSFER_BENCH(BM_LargeFileUpload);
TRANSFER_BENCH(BM_FolderListings);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
