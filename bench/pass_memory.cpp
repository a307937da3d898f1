// The memory of repeated passes with nothing to do over a large zone, run the way the
// program runs them: each pass is a resync task on a task run time built as the
// shell builds its own (one worker per processor, growing on demand), so the threads
// and their allocator arenas are the program's. After each pass: the process's
// resident memory (VmRSS), its peak so far (VmHWM), the page faults the pass cost the
// process ("faults": memory taken back from the system, page by page), the run time's
// thread count ("pool"). Beside them, in the same run: the floor (curl walking the zone with the
// pass's own PROPFINDs, one folder at a time) and what a user would pick instead
// (rclone checking and syncing the same folder against the same zone, with nothing to
// do); for those children, their peak memory as wait4 reports it.
//
// Both sides and the rows are filled before the first pass (the rows from what a
// pass observes of both sides, in a child process so that none of that memory is
// ours), so every pass measured is a pass with nothing to do.
//
//   bench_pass_memory [--quick]      (--quick: 10,000 files instead of 100,000)

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apache_dav.hpp"
#include "child_runs.hpp"
#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/task_runtime.hpp"
#include "state/state_db.hpp"
#include "sync/observe.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "sync/run.hpp"
#include "webdav/propfind.hpp"

namespace {

using lodera::testing::ApacheDav;
namespace fs = std::filesystem;
using lodera::bench::Clock;
using lodera::bench::Run;
using lodera::bench::since;
using lodera::bench::wait_child;

// VmRSS and VmHWM of this process, in KiB.
struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};

// Minor page faults of this process so far.
long faults_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

Memory memory_now() {
  Memory out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) out.peak_kib = std::atol(line.c_str() + 6);
  }
  return out;
}

using lodera::bench::run_command;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text(int fd, const std::string& text) {
  std::size_t size = text.size();
  return write_all(fd, &size, sizeof size) && write_all(fd, text.data(), size);
}

bool read_text(int fd, std::string& text) {
  std::size_t size = 0;
  if (!read_all(fd, &size, sizeof size)) return false;
  text.resize(size);
  return read_all(fd, text.data(), size);
}

// Starts the commands measured beside ours. The kernel carries the peak memory of the
// process that starts a command into the command's own figure, so they are started by
// a small process forked before this one grows, and what wait4 reports is theirs.
class Spawner {
public:
  Spawner() {
    int requests[2], answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    m_requests = requests[1];
    m_answers = answers[0];
  }
  ~Spawner() {
    if (m_requests >= 0) ::close(m_requests);
    if (m_answers >= 0) ::close(m_answers);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  Run run(const std::vector<std::string>& args, const fs::path& log) {
    std::size_t count = args.size();
    bool sent = write_all(m_requests, &count, sizeof count);
    for (const auto& arg : args) sent = sent && write_text(m_requests, arg);
    sent = sent && write_text(m_requests, log.string());
    Run run;
    if (!sent || !read_all(m_answers, &run, sizeof run)) return {};
    return run;
  }

private:
  static void serve(int requests, int answers) {
    for (;;) {
      std::size_t count = 0;
      if (!read_all(requests, &count, sizeof count)) return;
      std::vector<std::string> args(count);
      std::string log;
      for (auto& arg : args)
        if (!read_text(requests, arg)) return;
      if (!read_text(requests, log)) return;
      Run run = run_command(args, log);
      if (!write_all(answers, &run, sizeof run)) return;
    }
  }

  pid_t m_pid = -1;
  int m_requests = -1;
  int m_answers = -1;
};

// Ports that do nothing: a pass with nothing to do reaches none of them.
class NoFolders final : public lodera::KnownFolders {
public:
  std::expected<fs::path, std::string> resolve(lodera::KnownFolder) const override {
    return std::unexpected(std::string("none"));
  }
};
class NoCredentials final : public lodera::CredentialStore {
public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, std::string> write(std::string_view, std::string_view, std::string_view) override { return {}; }
  std::expected<bool, std::string> remove(std::string_view, std::string_view) override { return false; }
};
class NoOpener final : public lodera::Opener {
public:
  std::expected<void, std::string> open_path(const fs::path&) override { return {}; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
};
class NoNotifier final : public lodera::Notifier {
public:
  std::expected<void, std::string> show(std::string_view, std::string_view) override { return {}; }
};
class NoWatch final : public lodera::WatchBackend {
public:
  std::expected<std::unique_ptr<lodera::FolderWatch>, std::string> create(lodera::WatchHandler) override {
    return std::unexpected(std::string("none"));
  }
};

// The program's handle without a window: tasks on a TaskRuntime built as the shell
// builds its own; the final status of each run is kept.
class BenchApp final : public lodera::AppHandle {
public:
  ~BenchApp() override { m_runtime.reset(); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "sync:status" || payload["phase"] == "syncing") return;
    {
      std::lock_guard guard(m_mutex);
      m_finals.push_back(payload["phase"].get<std::string>() + ": " +
                         (payload["message"].is_string() ? payload["message"].get<std::string>() : ""));
    }
    m_changed.notify_all();
  }
  void spawn(std::function<void()> task) override { m_runtime->spawn(std::move(task)); }
  bool sleep_for(std::chrono::milliseconds duration) override { return m_runtime->sleep_for(duration); }
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  const lodera::KnownFolders& known_folders() override { return m_folders; }
  lodera::CredentialStore& credentials() override { return m_credentials; }
  lodera::Opener& opener() override { return m_opener; }
  lodera::Notifier& notifier() override { return m_notifier; }
  lodera::WatchBackend& watch_backend() override { return m_watch; }

  // Waits for the final status of run number `count` (from 1); answers its text.
  std::string wait_final(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_finals.size() >= count; });
    return m_finals[count - 1];
  }
  std::size_t threads() { return m_runtime->thread_count(); }

private:
  NoFolders m_folders;
  NoCredentials m_credentials;
  NoOpener m_opener;
  NoNotifier m_notifier;
  NoWatch m_watch;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_finals;
  std::unique_ptr<lodera::TaskRuntime> m_runtime = std::make_unique<lodera::TaskRuntime>();
};

lodera::sync::Owner owner_of(const lodera::webdav::DavClient& client, const std::string& zone) {
  return {client.username, client.base_url, zone, lodera::sync::fingerprint(client.token)};
}

// In a child: the marker as the run writes it, then one row per path from what a pass
// observes of both sides, as a finished pass leaves them.
bool seed_rows(ApacheDav& dav, const std::string& zone, const fs::path& root, const fs::path& db) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto client = lodera::webdav::build_dav_client(dav.base_url(), dav.user(), dav.password());
    auto connection = lodera::state::open_state_db(db);
    if (!client || !connection) ::_exit(2);
    sqlite3* raw = connection->get();
    auto context = lodera::sync::make_sync_context(*client, root, zone, "bench", owner_of(*client, zone),
                                                   lodera::state::StateDb(std::move(*connection)), nullptr);
    if (!lodera::sync::ensure_owner_marker(*context.local, root, context.owner)) ::_exit(3);
    auto remote = lodera::sync::walk_remote(context);
    auto local = lodera::sync::scan_local(context);
    if (!remote || !local) ::_exit(4);
    ::sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [path, entry] : *remote) {
      auto seen = local->find(path);
      if (seen == local->end()) ::_exit(5);
      lodera::state::EntryRow row{path, entry.isDir, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      if (!entry.isDir) {
        row.remote_size = static_cast<std::int64_t>(entry.size.value_or(0));
        row.remote_mtime = entry.lastModified;
        row.local_size = static_cast<std::int64_t>(seen->second.size);
        row.local_mtime = seen->second.mtime;
      }
      if (!lodera::state::upsert_entry(context.db, row)) ::_exit(6);
    }
    ::_exit(::sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 7);
  }
  return wait_child(pid, Clock::now()).ok;
}

std::string propfind(const std::string& url, const std::string& body_file) {
  return "request = \"PROPFIND\"\nheader = \"Depth: 1\"\nheader = \"Content-Type: application/xml; "
         "charset=utf-8\"\ndata-binary = \"@" +
         body_file + "\"\nurl = \"" + url + "\"\noutput = \"/dev/null\"\n";
}

// The walk of the zone by curl: one PROPFIND per folder over one kept-alive connection,
// every answer checked for a 207.
Run curl_walk(Spawner& spawner, ApacheDav& dav, const fs::path& scratch, const std::string& zone, int folders) {
  const fs::path body = scratch / "propfind.xml", config = scratch / "walk.cfg", statuses = scratch / "walk.out";
  std::ofstream(body, std::ios::binary) << lodera::webdav::PROPFIND_BODY;
  const std::string each =
      "user = \"" + dav.user() + ":" + dav.password() + "\"\nfail\nwrite-out = \"%{http_code}\\n\"\n";
  std::string text = each + propfind(dav.base_url() + zone + "/", body.string());
  for (int d = 0; d < folders; ++d)
    text += "next\n" + each + propfind(fmt::format("{}{}/dossier-{:04}/", dav.base_url(), zone, d), body.string());
  std::ofstream(config) << text;
  fs::remove(statuses);
  Run run = spawner.run({"curl", "--silent", "--show-error", "--http1.1", "--config", config.string()}, statuses);
  int answered = 0;
  std::ifstream read(statuses);
  for (std::string line; std::getline(read, line);) answered += line == "207";
  if (answered != folders + 1) {
    std::fprintf(stderr, "curl: %d of %d walks answered 207 (see %s)\n", answered, folders + 1, statuses.c_str());
    run.ok = false;
  }
  return run;
}

std::string obscured(const std::string& password) {
  std::string out;
  FILE* pipe = ::popen(("rclone obscure '" + password + "'").c_str(), "r");
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Run rclone(Spawner& spawner, ApacheDav& dav, const fs::path& log, std::vector<std::string> args) {
  args.insert(args.begin(), "rclone");
  args.insert(args.end(), {"--webdav-url", dav.base_url(), "--webdav-user", dav.user(), "--webdav-pass",
                           obscured(dav.password()), "--config", "/dev/null", "-q"});
  return spawner.run(args, log);
}

void other_row(const char* what, const Run& run) {
  std::printf("%-44s %8.2f s  peak %6ld MiB%s\n", what, run.seconds, run.peak_kib / 1024,
              run.ok ? "" : "  (failed: see logs)");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int files = quick ? 10000 : 100000, folders = quick ? 100 : 1000, passes = 10;
  const std::string zone = "/Memoire";
  Spawner spawner; // first, while this process is small

  auto started = ApacheDav::start();
  if (!started) {
    std::fprintf(stderr, "apache: %s\n", started.error().c_str());
    return 1;
  }
  ApacheDav& dav = **started;
  const fs::path scratch = dav.dir() / "bench", root = scratch / "local", db = scratch / "state.db";
  fs::create_directories(root);

  // Both sides hold the same small files.
  auto filled = Clock::now();
  for (int d = 0; d < folders; ++d) fs::create_directories(root / fmt::format("dossier-{:04}", d));
  for (int i = 0; i < files; ++i) {
    const std::string rel = fmt::format("dossier-{:04}/document-{:06}.txt", i % folders, i);
    const std::string content = fmt::format("document {}\n", i);
    dav.put_file(zone.substr(1) + "/" + rel, content);
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  if (!seed_rows(dav, zone, root, db)) {
    std::fprintf(stderr, "the rows could not be filled\n");
    return 1;
  }
  std::printf("%d files in %d folders on both sides, rows filled (%.1f s)\n", files, folders, since(filled));

  BenchApp app;
  {
    lodera::config::Settings settings;
    settings.syncRoot = root;
    settings.syncZone = zone;
    settings.deviceName = "bench";
    settings.notifications = false;
    auto client = lodera::webdav::build_dav_client(dav.base_url(), dav.user(), dav.password());
    auto connection = lodera::state::open_state_db(db);
    if (!client || !connection) {
      std::fprintf(stderr, "client or database: cannot open\n");
      return 1;
    }
    app.manage(std::make_shared<lodera::AppState>(std::move(settings), std::move(*client),
                                                  lodera::state::StateDb(std::move(*connection))));
  }

  Memory before = memory_now();
  std::printf("before the first pass: RSS %ld MiB, peak %ld MiB\n", before.rss_kib / 1024, before.peak_kib / 1024);
  std::printf("%-6s %8s  %10s  %10s  %8s  %8s  %s\n", "pass", "time", "RSS", "peak", "faults", "pool", "status");
  Memory first, last;
  for (int pass = 1; pass <= passes; ++pass) {
    const long faults = faults_now();
    auto start = Clock::now();
    lodera::sync::spawn_resync(app);
    std::string status = app.wait_final(static_cast<std::size_t>(pass));
    double seconds = since(start);
    Memory now = memory_now();
    if (pass == 1) first = now;
    last = now;
    std::printf("%-6d %6.2f s  %6ld MiB  %6ld MiB  %8ld  %8zu  %s\n", pass, seconds, now.rss_kib / 1024,
                now.peak_kib / 1024, faults_now() - faults, app.threads(), status.c_str());
    std::fflush(stdout);
  }
  std::printf("peak after pass 1 %ld MiB, after pass %d %ld MiB (%+ld MiB); pass 1 added %.0f bytes a file\n",
              first.peak_kib / 1024, passes, last.peak_kib / 1024, (last.peak_kib - first.peak_kib) / 1024,
              1024.0 * static_cast<double>(first.peak_kib - before.peak_kib) / files);

  other_row(fmt::format("floor: curl PROPFIND walk ({} requests)", folders + 1).c_str(),
            curl_walk(spawner, dav, scratch, zone, folders));
  const std::vector<std::string> same = {root.string(), ":webdav:" + zone, "--size-only", "--exclude",
                                         std::string(lodera::sync::kOwnerMarkerName)};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), same.begin(), same.end());
    return args;
  };
  other_row("rclone check --size-only, nothing differs", rclone(spawner, dav, scratch / "rclone.log", with({"check"})));
  other_row("rclone sync --size-only, nothing to do", rclone(spawner, dav, scratch / "rclone.log", with({"sync"})));
  std::printf("logs: %s\n", scratch.c_str());
  if (std::getenv("LODERA_BENCH_KEEP")) ::pause();
  return 0;
}
