// Whole passes against a loopback Apache, beside the floor (curl sending the same
// requests over one kept-alive connection) and what a user would pick instead (rclone
// over the same WebDAV server), all in the same run:
//   - first sync down of 1,000 files of 16 KiB in 60 folders, and up of the same;
//   - first sync down of 10,000 files of 4 KiB in 1,033 folders three levels deep;
//   - an update of the same 1,000 files, each replacing a version the vault holds;
//   - a pass with nothing to do over 10,000 files in 1,000 folders (time and peak memory);
//   - one 64 MiB file each way, and one of 256 MiB down.
// Each of ours runs in a child process, so its peak memory is its own. Also: the share
// of the state database's row writes in the small-file figure. The trees of the two
// largest scenarios go once their rows are printed (unless LODERA_BENCH_KEEP is set),
// so a full run never holds them all on disk at once.
//
//   bench_sync_pass [--quick] [--only=many|idle|huge]   (--quick: smaller trees, for a
//                                                       smoke run; --only: one scenario)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apache_dav.hpp"
#include "child_runs.hpp"
#include "state/state_db.hpp"
#include "sync/pass.hpp"
#include "webdav/propfind.hpp"

namespace {

using lodera::testing::ApacheDav;
namespace fs = std::filesystem;
using lodera::bench::Clock;
using lodera::bench::Run;
using lodera::bench::since;
using lodera::bench::wait_child;

// Writes out what earlier runs left in memory, so that no run pays for the write-back
// of the one before it (ours syncs what it writes, curl and rclone do not).
void settle_disk() { ::sync(); }

Run run_command(const std::vector<std::string>& args, const fs::path& log) {
  return lodera::bench::run_command(args, log, settle_disk);
}

struct Bench {
  std::unique_ptr<ApacheDav> dav;
  fs::path scratch;
  int runs = 0;

  // One pass in a child process over a fresh or given folder and database.
  Run pass(const std::string& zone, const fs::path& root, const fs::path& db) {
    fs::create_directories(root);
    settle_disk();
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      auto client = lodera::webdav::build_dav_client(dav->base_url(), dav->user(), dav->password());
      auto connection = lodera::state::open_state_db(db);
      if (!client || !connection) ::_exit(2);
      auto context =
          lodera::sync::make_sync_context(*client, root, zone, "bench", {dav->user(), client->base_url, zone, "fp"},
                                          lodera::state::StateDb(std::move(*connection)), nullptr);
      auto summary = lodera::sync::sync_pass(context);
      if (!summary) std::fprintf(stderr, "pass: %s\n", summary.error().message().c_str());
      ::_exit(summary ? 0 : 1);
    }
    return wait_child(pid, start);
  }

  // Every operation of a curl configuration (each "next" starts one, and forgets the
  // options before it) gets the credentials, fails on an HTTP error and writes its
  // status, so a floor that was refused counts as failed instead of looking fast.
  Run curl(const std::string& config_text) {
    const int run = ++runs;
    auto config = scratch / ("curl-" + std::to_string(run) + ".cfg");
    auto statuses = scratch / ("curl-" + std::to_string(run) + ".out");
    const std::string each =
        "user = \"" + dav->user() + ":" + dav->password() + "\"\nfail\nwrite-out = \"%{http_code}\\n\"\n";
    // No "next" after the last URL: curl would take it for a missing URL.
    std::string text = config_text;
    if (text.ends_with("next\n")) text.resize(text.size() - 5);
    std::string whole = each;
    int operations = 1;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      whole += line + "\n";
      if (line == "next") {
        whole += each;
        ++operations;
      }
    }
    std::ofstream(config) << whole;
    Run result = run_command({"curl", "--silent", "--show-error", "--http1.1", "--config", config.string()}, statuses);
    int answered = 0;
    std::ifstream read(statuses);
    for (std::string line; std::getline(read, line);) answered += line.size() == 3 && line[0] == '2';
    if (answered != operations) {
      std::fprintf(stderr, "curl: %d of %d requests answered 2xx (see %s)\n", answered, operations, statuses.c_str());
      result.ok = false;
    }
    return result;
  }

  Run rclone(std::vector<std::string> args) {
    args.insert(args.begin(), "rclone");
    args.insert(args.end(), {"--webdav-url", dav->base_url(), "--webdav-user", dav->user(), "--webdav-pass", obscured(),
                             "--transfers", "1", "--checkers", "1", "--config", "/dev/null", "-q"});
    return run_command(args, scratch / "rclone.log");
  }

  std::string obscured() {
    static std::string text = [&] {
      std::string out;
      FILE* pipe = ::popen(("rclone obscure '" + dav->password() + "'").c_str(), "r");
      char buffer[256];
      while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      if (pipe) ::pclose(pipe);
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return out;
    }();
    return text;
  }

  std::string url(const std::string& path) const { return dav->base_url() + path; }
};

// The pass's own PROPFIND: the same headers and body, read from a file beside the curl
// configurations.
std::string propfind_body_file;

std::string propfind(const std::string& url, const char* depth = "1") {
  return std::string("request = \"PROPFIND\"\nheader = \"Depth: ") + depth +
         "\"\nheader = \"Content-Type: application/xml; charset=utf-8\"\ndata-binary = \"@" + propfind_body_file +
         "\"\nurl = \"" + url + "\"\noutput = \"/dev/null\"\nnext\n";
}

// A GET of `url` into `out`, as one request of a curl configuration.
std::string get(const std::string& url, const fs::path& out) {
  return "url = \"" + url + "\"\noutput = \"" + out.string() + "\"\nnext\n";
}

// Wide enough for the longest row name; names may hold "×", so they are padded by
// characters, not bytes.
constexpr int kNameWidth = 56;

std::string padded(std::string name) {
  int characters = 0;
  for (unsigned char c : name) characters += (c & 0xC0) != 0x80;
  if (characters < kNameWidth) name.append(kNameWidth - characters, ' ');
  return name;
}

// 10000 → "10,000", for row names.
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Drops a scenario's trees once its row is out; the logs stay.
void drop_trees(const std::vector<fs::path>& paths) {
  if (std::getenv("LODERA_BENCH_KEEP")) return;
  std::error_code ec;
  for (const auto& path : paths) fs::remove_all(path, ec);
}

void row(const std::string& what, const Run& ours, const Run& floor, const Run& other, double units, const char* unit) {
  auto rate = [&](const Run& r) { return r.ok && r.seconds > 0 ? units / r.seconds : 0.0; };
  std::printf("%s %9.3f s %8.1f %-7s %6ld MiB | floor %8.3f s %8.1f | rclone %8.3f s %8.1f | ours/floor %.2f%s\n",
              padded(what).c_str(), ours.seconds, rate(ours), unit, ours.peak_kib / 1024, floor.seconds, rate(floor),
              other.seconds, rate(other), floor.seconds > 0 ? ours.seconds / floor.seconds : 0.0,
              (ours.ok && floor.ok && other.ok) ? "" : "  (a run failed: see logs)");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only; // one scenario: "many", "idle" or "huge"
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick")
      quick = true;
    else if (arg.starts_with("--only="))
      only = arg.substr(7);
  }
  const bool all = only.empty();
  const int small_files = quick ? 200 : 1000, small_folders = quick ? 12 : 60;
  const int idle_files = quick ? 1000 : 10000, idle_folders = quick ? 100 : 1000;
  const std::size_t small_size = 16 * 1024, large_size = quick ? (8u << 20) : (64u << 20);

  auto started = ApacheDav::start();
  if (!started) {
    std::fprintf(stderr, "apache: %s\n", started.error().c_str());
    return 1;
  }
  Bench b{std::move(*started), {}, 0};
  b.scratch = b.dav->dir() / "bench";
  fs::create_directories(b.scratch);
  propfind_body_file = (b.scratch / "propfind.xml").string();
  std::ofstream(propfind_body_file, std::ios::binary) << lodera::webdav::PROPFIND_BODY;
  std::printf("columns: ours (time, rate, peak memory) | floor: curl, same requests, one connection | rclone 1.60\n");

  const std::string small(small_size, 's');
  if (all) {
    // First sync down.
    std::string down_floor = propfind(b.url("/Down/"));
    for (int d = 0; d < small_folders; ++d) down_floor += propfind(b.url("/Down/d" + std::to_string(d) + "/"));
    for (int i = 0; i < small_files; ++i) {
      std::string rel = "Down/d" + std::to_string(i % small_folders) + "/f" + std::to_string(i) + ".bin";
      b.dav->put_file(rel, small);
      down_floor += get(b.url("/" + rel), b.scratch / "floor.bin");
    }
    Run down = b.pass("/Down", b.scratch / "down", b.scratch / "down.db");
    Run down_curl = b.curl(down_floor);
    Run down_rclone = b.rclone({"copy", ":webdav:/Down", (b.scratch / "down-rclone").string()});
    row(fmt::format("first sync down, {} × 16 KiB files", grouped(small_files)), down, down_curl, down_rclone,
        small_files, "files/s");

    // First sync up of the same tree, each into a zone of its own.
    b.dav->make_dir("Up");
    b.dav->make_dir("UpFloor");
    b.dav->make_dir("UpRclone");
    // The walk of the empty zone, the folders, then each file sent and read back (the row
    // of an upload holds the vault's own size and time).
    std::string up_floor = propfind(b.url("/UpFloor/"));
    for (int d = 0; d < small_folders; ++d)
      up_floor += "request = \"MKCOL\"\nurl = \"" + b.url("/UpFloor/d" + std::to_string(d)) +
                  "\"\noutput = \"/dev/null\"\nnext\n";
    for (int i = 0; i < small_files; ++i) {
      std::string rel = fmt::format("d{}/f{}.bin", i % small_folders, i);
      up_floor += "upload-file = \"" + (b.scratch / "up" / rel).string() + "\"\nurl = \"" + b.url("/UpFloor/" + rel) +
                  "\"\nnext\n" + propfind(b.url("/UpFloor/" + rel), "0");
    }
    // A copy of the tree without the first folder's marker, as a user's own folder.
    fs::copy(b.scratch / "down", b.scratch / "up", fs::copy_options::recursive);
    fs::remove(b.scratch / "up" / ".lodera-owner");
    Run up = b.pass("/Up", b.scratch / "up", b.scratch / "up.db");
    Run up_curl = b.curl(up_floor);
    Run up_rclone = b.rclone({"copy", "--exclude", ".lodera-owner", (b.scratch / "up").string(), ":webdav:/UpRclone"});
    row("first sync up, 16 KiB files", up, up_curl, up_rclone, small_files, "files/s");

    // An update of every known file: each one replaces a version the vault already holds,
    // so the pass asks for its current version first (one HEAD) and sends it with
    // If-Match. The floor makes the same walk, PUTs and read-backs without the HEADs; the
    // second floor adds one HEAD per file, the most the check may cost.
    {
      const std::string edited(small_size, 'e');
      std::string update_floor = propfind(b.url("/UpFloor/")), checked_floor;
      for (int d = 0; d < small_folders; ++d) update_floor += propfind(b.url("/UpFloor/d" + std::to_string(d) + "/"));
      checked_floor = update_floor;
      for (int i = 0; i < small_files; ++i) {
        std::string rel = fmt::format("d{}/f{}.bin", i % small_folders, i);
        std::ofstream(b.scratch / "up" / rel, std::ios::binary | std::ios::trunc) << edited;
        std::string put = "upload-file = \"" + (b.scratch / "up" / rel).string() + "\"\nurl = \"" +
                          b.url("/UpFloor/" + rel) + "\"\nnext\n" + propfind(b.url("/UpFloor/" + rel), "0");
        update_floor += put;
        checked_floor += "head\nurl = \"" + b.url("/UpFloor/" + rel) + "\"\noutput = \"/dev/null\"\nnext\n" + put;
      }
      Run update = b.pass("/Up", b.scratch / "up", b.scratch / "up.db");
      Run update_curl = b.curl(update_floor);
      Run checked_curl = b.curl(checked_floor);
      Run update_rclone =
          b.rclone({"copy", "--exclude", ".lodera-owner", (b.scratch / "up").string(), ":webdav:/UpRclone"});
      row("update of known 16 KiB files", update, update_curl, update_rclone, small_files, "files/s");
      std::printf("%-*s %9.3f s: ours/(floor + one HEAD a file) %.2f\n", kNameWidth, "floor with one HEAD a file",
                  checked_curl.seconds, checked_curl.seconds > 0 ? update.seconds / checked_curl.seconds : 0.0);
    }

    // The rows' share: the same number of rows, as the pass writes them (a transaction a
    // batch of 100), and one commit each for comparison.
    {
      auto connection = lodera::state::open_state_db(b.scratch / "rows.db");
      lodera::state::StateDb db(std::move(*connection));
      auto row_of = [](int i) {
        return lodera::state::EntryRow{"/Down/f" + std::to_string(i), false, 16384, 1, 16384, 1};
      };
      auto start = Clock::now();
      std::vector<lodera::state::EntryRow> batch;
      for (int i = 0; i < small_files; ++i) {
        batch.push_back(row_of(i));
        if (batch.size() == 100 || i + 1 == small_files) {
          (void)lodera::state::upsert_entries(db, batch);
          batch.clear();
        }
      }
      double batched = since(start);
      start = Clock::now();
      for (int i = 0; i < small_files; ++i) (void)lodera::state::upsert_entry(db, row_of(i));
      double single = since(start);
      std::printf("%-*s %9.3f s for %d rows, 100 a transaction (one commit each: %.3f s; WAL, "
                  "synchronous=NORMAL): %.1f %% of our sync down\n",
                  kNameWidth, "row writes", batched, small_files, single, 100.0 * batched / down.seconds);
    }

    // The disk's share: each downloaded file synced before its rename, then its folder, so
    // that a power cut never leaves a truncated document; curl and rclone sync nothing.
    // Done here one file after another: the pass does the same syncs beside its transfers.
    {
      fs::path folder = b.scratch / "synced";
      fs::create_directories(folder);
      auto start = Clock::now();
      for (int i = 0; i < small_files; ++i) {
        fs::path part = folder / fmt::format("f{}.part", i);
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, small.data(), small.size()) == static_cast<ssize_t>(small.size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        fs::path target = part;
        target.replace_extension(".bin");
        ok = ok && ::rename(part.c_str(), target.c_str()) == 0;
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        if (!ok) std::fprintf(stderr, "synced writes: %s\n", std::strerror(errno));
      }
      double synced = since(start);
      std::printf("%-*s %9.3f s for %d files (write, fsync, rename, folder fsync, in turn): %.1f %% of our sync down\n",
                  kNameWidth, "synced writes", synced, small_files, 100.0 * synced / down.seconds);
    }
  }

  // First sync down of many small files in a deeper tree: one folder, a few in it, many
  // in each of those, the files dealt round-robin over every folder.
  if (all || only == "many") {
    const int many_files = quick ? 1000 : 10000, fan_top = quick ? 4 : 8, fan_leaf = quick ? 16 : 128;
    std::vector<std::string> folders{"t"};
    for (int a = 0; a < fan_top; ++a) folders.push_back(fmt::format("t/a{}", a));
    for (int a = 0; a < fan_top; ++a)
      for (int c = 0; c < fan_leaf; ++c) folders.push_back(fmt::format("t/a{}/b{}", a, c));
    const std::string content(4 * 1024, 'm');
    std::string many_floor = propfind(b.url("/Many/"));
    for (const auto& folder : folders) many_floor += propfind(b.url("/Many/" + folder + "/"));
    for (int i = 0; i < many_files; ++i) {
      std::string rel = fmt::format("Many/{}/f{}.bin", folders[i % folders.size()], i);
      b.dav->put_file(rel, content);
      many_floor += get(b.url("/" + rel), b.scratch / "floor.bin");
    }
    Run many = b.pass("/Many", b.scratch / "many", b.scratch / "many.db");
    Run many_curl = b.curl(many_floor);
    Run many_rclone = b.rclone({"copy", ":webdav:/Many", (b.scratch / "many-rclone").string()});
    row(fmt::format("first sync down, {} × 4 KiB files in {} folders", grouped(many_files), grouped(folders.size())),
        many, many_curl, many_rclone, many_files, "files/s");
    drop_trees({b.dav->root() / "Many", b.scratch / "many", b.scratch / "many-rclone"});
  }

  if (all || only == "idle") {
    // A pass with nothing to do.
    std::string idle_floor = propfind(b.url("/Idle/"));
    for (int d = 0; d < idle_folders; ++d) idle_floor += propfind(b.url("/Idle/d" + std::to_string(d) + "/"));
    for (int i = 0; i < idle_files; ++i)
      b.dav->put_file("Idle/d" + std::to_string(i % idle_folders) + "/f" + std::to_string(i) + ".txt", "x");
    Run settle = b.pass("/Idle", b.scratch / "idle", b.scratch / "idle.db");
    if (!settle.ok) std::fprintf(stderr, "idle tree did not settle\n");
    Run idle = b.pass("/Idle", b.scratch / "idle", b.scratch / "idle.db");
    Run idle_curl = b.curl(idle_floor);
    Run idle_rclone =
        b.rclone({"copy", "--size-only", "--exclude", ".lodera-owner", (b.scratch / "idle").string(), ":webdav:/Idle"});
    row(fmt::format("no-change pass, {} files", idle_files).c_str(), idle, idle_curl, idle_rclone, idle_files,
        "files/s");
  }

  if (all) {
    // One large file each way.
    b.dav->put_file("BigDown/big.bin", std::string(large_size, 'L'));
    Run big_down = b.pass("/BigDown", b.scratch / "bigdown", b.scratch / "bigdown.db");
    Run big_down_curl =
        b.curl("url = \"" + b.url("/BigDown/big.bin") + "\"\noutput = \"" + (b.scratch / "big.curl").string() + "\"\n");
    Run big_down_rclone = b.rclone({"copy", ":webdav:/BigDown", (b.scratch / "bigdown-rclone").string()});
    row(fmt::format("large file down, {} MiB", large_size >> 20), big_down, big_down_curl, big_down_rclone,
        large_size / 1e6, "MB/s");

    b.dav->make_dir("BigUp");
    b.dav->make_dir("BigUpRclone");
    fs::create_directories(b.scratch / "bigup");
    fs::copy(b.scratch / "bigdown" / "big.bin", b.scratch / "bigup" / "big.bin");
    Run big_up = b.pass("/BigUp", b.scratch / "bigup", b.scratch / "bigup.db");
    Run big_up_curl = b.curl("upload-file = \"" + (b.scratch / "bigup" / "big.bin").string() + "\"\nurl = \"" +
                             b.url("/BigUp/big-curl.bin") + "\"\n");
    Run big_up_rclone =
        b.rclone({"copy", "--exclude", ".lodera-owner", (b.scratch / "bigup").string(), ":webdav:/BigUpRclone"});
    row(fmt::format("large file up, {} MiB", large_size >> 20), big_up, big_up_curl, big_up_rclone, large_size / 1e6,
        "MB/s");
  }

  // A larger file down: written to the server in pieces, so the bench itself never
  // holds it (a child would count it in its peak memory). The floor walks the zone too.
  if (all || only == "huge") {
    const std::size_t huge_size = quick ? (32u << 20) : (256u << 20);
    b.dav->put_file("HugeDown/huge.bin", "");
    {
      std::ofstream out(b.dav->root() / "HugeDown" / "huge.bin", std::ios::binary | std::ios::app);
      const std::string piece(1u << 20, 'H');
      for (std::size_t written = 0; written < huge_size; written += piece.size()) out.write(piece.data(), piece.size());
    }
    Run huge_down = b.pass("/HugeDown", b.scratch / "hugedown", b.scratch / "hugedown.db");
    Run huge_down_curl = b.curl(propfind(b.url("/HugeDown/")) + "url = \"" + b.url("/HugeDown/huge.bin") +
                                "\"\noutput = \"" + (b.scratch / "huge.curl").string() + "\"\n");
    Run huge_down_rclone = b.rclone({"copy", ":webdav:/HugeDown", (b.scratch / "hugedown-rclone").string()});
    row(fmt::format("large file down, {} MiB", huge_size >> 20), huge_down, huge_down_curl, huge_down_rclone,
        huge_size / 1e6, "MB/s");
    drop_trees(
        {b.dav->root() / "HugeDown", b.scratch / "hugedown", b.scratch / "hugedown-rclone", b.scratch / "huge.curl"});
  }
  std::printf("logs: %s\n", b.scratch.c_str());
  if (std::getenv("LODERA_BENCH_KEEP")) ::pause();
  return 0;
}
