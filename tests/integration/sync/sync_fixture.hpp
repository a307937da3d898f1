#pragma once
// One scenario fixture for the engine: a local folder on the real disk, a remote side
// behind the `RemoteStore` port (Apache, the scripted server or the memory store), a
// state database, changes made on either side, a pass, and both sides compared as a
// user would see them (names, kinds, contents).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_fs.hpp"
#include "files.hpp"
#include "state/state_db.hpp"
#include "sync/pass.hpp"
#include "temp_dir.hpp"

namespace lodera::sync::testing_support {

namespace fs = std::filesystem;

// path relative to the root → content, "<dir>" for a folder.
using Tree = std::map<std::string, std::string>;

// Writes over a file's bytes in place (an editor saving without truncating) and puts its
// whole-second time back: same length and second, only the nanoseconds and the change
// time tell the new version from the old.
inline void rewrite_within_the_second(const fs::path& path, std::string_view bytes) {
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0) << path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  timespec times[2] = {{was.st_mtim.tv_sec, 500'000'000}, {was.st_mtim.tv_sec, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct RecordingEvents final : SyncEvents {
  std::mutex mutex;
  std::vector<Activity> activities;
  std::vector<SyncProgress> progress_reports;
  void activity(const Activity& a) override {
    std::lock_guard lock(mutex);
    activities.push_back(a);
  }
  void progress(const SyncProgress& p) override {
    std::lock_guard lock(mutex);
    progress_reports.push_back(p);
  }
};

// A part file of a download: streamed into memory.
struct MemoryWritable final : WritableFile {
  std::string bytes;
  FsResult<void> append(std::string_view chunk) override {
    bytes.append(chunk);
    return {};
  }
  FsResult<void> sync() override { return {}; }
  FsResult<void> close() override { return {}; }
};

// A file saved again between the scan and its deletion is the user's new work, not the
// copy the vault dropped: it stays and goes up at the next pass.
struct SaveDuringPass final : LocalFs {
  LocalFs& base;
  fs::path watched;
  std::function<void()> hook;
  explicit SaveDuringPass(LocalFs& b) : base(b) {}
  FsResult<std::vector<DirEntry>> list(const fs::path& d) override { return base.list(d); }
  FsResult<FileInfo> lstat(const fs::path& p) override {
    if ((p == watched || (looked_at && looked_at(p))) && hook) std::exchange(hook, nullptr)();
    return base.lstat(p);
  }
  FsResult<FileInfo> stat(const fs::path& p) override { return base.stat(p); }
  // The hook runs once the file is open: the save happens while it is being read (with
  // `after_first_read`, once its first bytes are read, its length already taken).
  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& p) override {
    auto opened = base.open_read(p);
    if (p != watched || !hook) return opened;
    if (!after_first_read || !opened) {
      std::exchange(hook, nullptr)();
      return opened;
    }
    struct Reading final : ReadableFile {
      std::unique_ptr<ReadableFile> file;
      std::function<void()> hook;
      FsResult<std::size_t> read(std::span<char> buffer) override {
        auto got = file->read(buffer);
        if (hook) std::exchange(hook, nullptr)();
        return got;
      }
      FsResult<FileInfo> info() override { return file->info(); }
    };
    auto reading = std::make_unique<Reading>();
    reading->file = std::move(*opened);
    reading->hook = std::exchange(hook, nullptr);
    return reading;
  }
  bool after_first_read = false;
  // Any other path whose lstat runs the hook.
  std::function<bool(const fs::path&)> looked_at;
  FsResult<std::unique_ptr<WritableFile>> create(const fs::path& p) override { return base.create(p); }
  FsResult<void> replace_atomically(const fs::path& p, std::string_view b) override {
    return base.replace_atomically(p, b);
  }
  FsResult<void> rename(const fs::path& a, const fs::path& b, Replace r) override { return base.rename(a, b, r); }
  FsResult<void> remove_file(const fs::path& p) override { return base.remove_file(p); }
  FsResult<void> remove_folder(const fs::path& p) override { return base.remove_folder(p); }
  FsResult<void> make_folders(const fs::path& p) override { return base.make_folders(p); }
  FsResult<void> sync_folder(const fs::path& p) override { return base.sync_folder(p); }
  FsResult<void> anchor(const fs::path& p) override { return base.anchor(p); }
};

class SyncFixture {
public:
  // `folder`, when given, is the synchronised folder (on another disk); the state database
  // stays in the temporary folder.
  explicit SyncFixture(std::shared_ptr<webdav::RemoteStore> remote, std::string zone = "/Z",
                       std::shared_ptr<LocalFs> local = std::make_shared<PosixFs>(), fs::path folder = {})
      : m_zone(std::move(zone)), m_root(folder.empty() ? m_dir.path() / "local" : std::move(folder)) {
    fs::create_directories(root());
    auto connection = state::open_state_db(m_dir.path() / "state.db");
    EXPECT_TRUE(connection) << connection.error().message();
    context.client = webdav::DavClient{};
    context.root = root();
    context.zone = m_zone;
    context.device_name = "PC:Salon";
    context.owner = Owner{"alice", "http://vault", m_zone, "0123456789abcdef"};
    context.db = state::StateDb(std::move(*connection));
    context.events = events;
    context.remote = std::move(remote);
    context.local = std::move(local);
    if (webdav::normalize_dav_path(m_zone) != "/") (void)context.remote->make_folder(remote_path(""));
  }

  fs::path root() const { return m_root; }
  const fs::path& dir() const { return m_dir.path(); }

  // The zone's remote path of a relative path ("" for the zone).
  std::string remote_path(const std::string& relative) const {
    std::string zone = webdav::normalize_dav_path(m_zone);
    if (relative.empty()) return zone;
    return (zone == "/" ? "" : zone) + "/" + relative;
  }

  // Local changes. Each written file gets a time of its own, a whole second apart from
  // every other, so a change is never hidden by the second-granular comparison.
  void write_local(const std::string& relative, std::string_view content) {
    fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    lodera::testing::write_file(path, content);
    set_mtime(path, next_time());
  }
  void set_mtime(const fs::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  void mkdir_local(const std::string& relative) { fs::create_directories(root() / relative); }
  void remove_local(const std::string& relative) { fs::remove_all(root() / relative); }
  void rename_local(const std::string& from, const std::string& to) {
    fs::create_directories((root() / to).parent_path());
    fs::rename(root() / from, root() / to);
  }

  // Remote changes, through the port.
  void write_remote(const std::string& relative, std::string_view content) {
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
      mkdir_remote(relative.substr(0, slash));
    std::string bytes(content);
    std::size_t at = 0;
    auto made = context.remote->upload(
        remote_path(relative),
        [&](std::span<char> buffer) -> Result<std::size_t> {
          std::size_t n = std::min(buffer.size(), bytes.size() - at);
          std::copy_n(bytes.data() + at, n, buffer.data());
          at += n;
          return n;
        },
        bytes.size());
    EXPECT_TRUE(made) << relative << ": " << made.error().message();
  }
  void mkdir_remote(const std::string& relative) {
    auto made = context.remote->make_folder(remote_path(relative));
    EXPECT_TRUE(made || made.error().kind() == ErrorKind::AlreadyExists) << relative;
  }
  void remove_remote(const std::string& relative) { EXPECT_TRUE(context.remote->remove(remote_path(relative))); }

  // Both sides as a user sees them. Files the ignore rules exclude (the marker) are left
  // out of the local side; a part file left behind would show.
  Tree local_state() const {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      std::string relative = fs::relative(it->path(), root()).string();
      if (relative == ".lodera-owner") continue;
      tree[relative] = it->is_directory() ? "<dir>" : lodera::testing::read_file(it->path());
    }
    return tree;
  }
  Tree remote_state() const {
    Tree tree;
    std::string zone = remote_path("");
    std::vector<std::string> stack{zone};
    while (!stack.empty()) {
      std::string folder = stack.back();
      stack.pop_back();
      auto entries = context.remote->list(folder);
      if (!entries) {
        ADD_FAILURE() << "listing " << folder << ": " << entries.error().message();
        return tree;
      }
      for (const auto& e : *entries) {
        std::string relative = e.path.substr(zone == "/" ? 1 : zone.size() + 1);
        if (e.isDir) {
          tree[relative] = "<dir>";
          stack.push_back(e.path);
        } else {
          MemoryWritable out;
          auto got = context.remote->download(e.path, out, {});
          EXPECT_TRUE(got) << e.path;
          tree[relative] = out.bytes;
        }
      }
    }
    return tree;
  }

  Result<PassSummary> pass() { return sync_pass(context); }

  // A pass that must succeed.
  PassSummary settle() {
    auto summary = pass();
    EXPECT_TRUE(summary) << summary.error().message();
    return summary ? *summary : PassSummary{};
  }

  std::vector<state::EntryRow> rows() const {
    auto rows = state::read_entries(context.db);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<state::EntryRow>{};
  }

  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  SyncContext context;

private:
  std::int64_t next_time() { return m_time += 10; }

  lodera::testing::TempDir m_dir;
  std::string m_zone;
  fs::path m_root;
  std::int64_t m_time = 1'700'000'000;
};

} // namespace lodera::sync::testing_support
