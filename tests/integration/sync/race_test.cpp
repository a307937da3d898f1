// The pass against a real Apache while the world moves at an exact moment: a proxy
// between the engine and the server runs an outside event (the folder's drive pulled
// out, another computer's edit, a save) just before a chosen request goes on, or cuts an
// answer short. Whatever happens, no version a person saved may be lost: each ends up on
// both sides, as the file or as a conflict copy, unless a person deleted it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "composition/app_state.hpp"
#include "core/text.hpp"
#include "fault_proxy.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "sync/run.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::FaultProxy;
using ::testing::HasSubstr;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

constexpr std::string_view kMarkerVanished = "(marqueur .lodera-owner absent)";

// The real file system, with a hook run right after a rename onto a chosen path.
struct AfterRename final : LocalFs {
  PosixFs base;
  fs::path target;
  std::function<void()> hook;
  FsResult<std::vector<DirEntry>> list(const fs::path& d) override { return base.list(d); }
  FsResult<FileInfo> lstat(const fs::path& p) override { return base.lstat(p); }
  FsResult<FileInfo> stat(const fs::path& p) override { return base.stat(p); }
  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& p) override { return base.open_read(p); }
  FsResult<std::unique_ptr<WritableFile>> create(const fs::path& p) override { return base.create(p); }
  FsResult<void> replace_atomically(const fs::path& p, std::string_view b) override {
    return base.replace_atomically(p, b);
  }
  FsResult<void> rename(const fs::path& a, const fs::path& b, Replace r) override {
    auto done = base.rename(a, b, r);
    if (done && b == target && hook) std::exchange(hook, nullptr)();
    return done;
  }
  FsResult<void> remove_file(const fs::path& p) override { return base.remove_file(p); }
  FsResult<void> remove_folder(const fs::path& p) override { return base.remove_folder(p); }
  FsResult<void> make_folders(const fs::path& p) override { return base.make_folders(p); }
  FsResult<void> sync_folder(const fs::path& p) override { return base.sync_folder(p); }
};

// The contents of a tree's files, sorted: what a person finds, whatever the names.
std::vector<std::string> contents(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, content] : tree)
    if (content != "<dir>") out.push_back(content);
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> names(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, content] : tree) out.push_back(path);
  return out;
}

// A large body told apart from another by its bytes: how many of each letter it holds.
std::string describe(const std::string& bytes) {
  std::map<char, std::size_t> letters;
  for (char c : bytes) ++letters[c];
  std::string out = std::to_string(bytes.size()) + " bytes:";
  for (const auto& [c, n] : letters) out += " " + std::string(1, c) + "×" + std::to_string(n);
  return out;
}

class RaceOnApache : public testing_support::OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    if (HasFatalFailure()) return;
    proxy = std::make_unique<FaultProxy>(s_dav->port());
    auto proxied = webdav::build_dav_client(proxy->base_url(), s_dav->user(), s_dav->password());
    ASSERT_TRUE(proxied);
    direct = std::make_shared<webdav::DavRemoteStore>(m_client);
    through = std::make_shared<webdav::DavRemoteStore>(*proxied);
    use_zone(zone());
  }

  // A fresh folder and state for `zone_path` (one per case of a table).
  void use_zone(const std::string& zone_path) {
    f = std::make_unique<SyncFixture>(direct, zone_path, disk);
    f->context.client = through->client();
    hooks_run = 0;
  }

  // One pass through the proxy; the fixture's own reads and writes go straight to Apache.
  Result<PassSummary> pass() {
    f->context.remote = through;
    auto summary = f->pass();
    f->context.remote = direct;
    return summary;
  }
  // Passes until one has nothing left to do; each must succeed.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      auto summary = pass();
      ASSERT_TRUE(summary) << "pass " << i << ": " << summary.error().message();
      if (*summary == PassSummary{}) return;
    }
    ADD_FAILURE() << "still something to do after 8 passes";
  }

  std::string remote(const std::string& relative) const { return f->remote_path(relative); }
  // Another computer's write, straight into the served folder.
  void vault_write(const std::string& relative, std::string_view content) const {
    s_dav->put_file(remote(relative).substr(1), content);
  }
  // A file another computer wrote long ago. Apache keeps an entity tag weak for about a
  // second after a change and refuses every If-Match meanwhile; a file the pass is to
  // overwrite or delete under a precondition must be older than that, as in real life.
  void vault_seed(const std::string& relative, std::string_view content) {
    vault_write(relative, content);
    timespec times[2] = {{m_seed_time, 0}, {m_seed_time, 0}};
    m_seed_time += 10;
    const fs::path served = s_dav->root() / remote(relative).substr(1);
    ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), times, 0), 0) << served;
  }
  fs::path away() const { return f->dir() / "away"; }
  // What the program sees of a drive pulled out: the same path, an empty folder.
  void unplug() const {
    fs::rename(f->root(), away());
    fs::create_directory(f->root());
  }
  void plug_back() const {
    fs::remove_all(f->root());
    fs::rename(away(), f->root());
  }
  static void expect_marker_vanished(const Result<PassSummary>& summary) {
    EXPECT_FALSE(summary) << "the pass went on in the empty folder";
    if (!summary) EXPECT_THAT(summary.error().message(), HasSubstr(kMarkerVanished));
  }
  bool has_row(const std::string& relative) const {
    return std::ranges::any_of(f->rows(), [&](const auto& row) { return row.path == remote(relative); });
  }
  // Runs `action` once, before the first matching request goes on.
  void before(FaultProxy::Match match, std::function<void()> action) {
    proxy->add({.match = std::move(match), .hook = [this, action = std::move(action)](const FaultProxy::Request&) {
                  ++hooks_run;
                  action();
                }});
  }
  void before(std::string method, const std::string& relative, std::function<void()> action) {
    before(FaultProxy::on(std::move(method), remote(relative)), std::move(action));
  }

  std::shared_ptr<AfterRename> disk = std::make_shared<AfterRename>();
  std::unique_ptr<FaultProxy> proxy;
  std::shared_ptr<webdav::DavRemoteStore> direct;
  std::shared_ptr<webdav::DavRemoteStore> through;
  std::unique_ptr<SyncFixture> f;
  std::atomic<int> hooks_run{0};

private:
  std::time_t m_seed_time = 1'600'000'000;
};

// The folder must still be the one observed.

TEST_F(RaceOnApache, DrivePulledOutDuringTheZoneListingDeletesNothing) {
  f->write_local("a.txt", "a");
  f->write_local("sub/b.txt", "b");
  settle();
  const Tree before_pass = f->remote_state();
  before("PROPFIND", "", [&] { unplug(); });
  expect_marker_vanished(pass());
  EXPECT_EQ(hooks_run.load(), 1);
  EXPECT_EQ(f->remote_state(), before_pass);
  EXPECT_TRUE(fs::is_empty(f->root()));
  plug_back();
  settle();
  EXPECT_EQ(f->local_state(), before_pass);
  EXPECT_EQ(f->remote_state(), before_pass);
}

TEST_F(RaceOnApache, DrivePulledOutDuringAFolderCreationOrADownloadGetsNothingWritten) {
  struct Case {
    const char* name;
    std::function<FaultProxy::Match(const std::string& zone)> at;
  };
  const std::vector<Case> cases{
      {"MKCOL", [](const std::string& zone) { return FaultProxy::on("MKCOL", zone + "/nouveau"); }},
      {"GET",
       [](const std::string& zone) {
         return [zone](const FaultProxy::Request& r) { return r.method == "GET" && r.path.starts_with(zone + "/"); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_zone(zone() + "-" + c.name);
    f->write_local("a.txt", "a");
    settle();
    f->write_local("nouveau/n.txt", "n");
    vault_write("r1.txt", "from the vault");
    vault_write("r2.txt", "also from the vault");
    before(c.at(remote("")), [&] { unplug(); });
    const Tree vault_before = f->remote_state();
    expect_marker_vanished(pass());
    EXPECT_EQ(hooks_run.load(), 1);
    EXPECT_TRUE(fs::is_empty(f->root()));
    // Nothing the vault held is gone or changed (the new file may have gone up before
    // the drive went, depending on the order of the pass).
    const Tree vault_after = f->remote_state();
    for (const auto& [path, content] : vault_before)
      EXPECT_EQ(vault_after.contains(path) ? vault_after.at(path) : "<missing>", content) << path;
    plug_back();
    settle();
    EXPECT_EQ(f->local_state(), f->remote_state());
    EXPECT_EQ(contents(f->local_state()),
              (std::vector<std::string>{"a", "also from the vault", "from the vault", "n"}));
  }
}

// What the vault holds must still be what the plan saw.

TEST_F(RaceOnApache, AFileTakingTheMoveTargetIsNeverOverwritten) {
  vault_seed("a.txt", "mine");
  settle();
  f->rename_local("a.txt", "b.txt");
  before("MOVE", "a.txt", [&] { vault_write("b.txt", "theirs!"); });
  auto summary = pass();
  EXPECT_EQ(hooks_run.load(), 1);
  EXPECT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(proxy->requests("PUT", remote("b.txt")).empty());
  EXPECT_EQ(f->remote_state()["b.txt"], "theirs!");
  settle();
  EXPECT_EQ(f->local_state(), f->remote_state());
  EXPECT_EQ(contents(f->local_state()), (std::vector<std::string>{"mine", "theirs!"}));
}

TEST_F(RaceOnApache, AVaultEditBeforeTheWriteSurvives) {
  struct Case {
    const char* method;
    std::function<void(SyncFixture&)> local_change;
    std::vector<std::string> kept; // versions a person saved that must be found
  };
  const std::vector<Case> cases{
      {"MOVE", [](SyncFixture& f) { f.rename_local("a.txt", "b.txt"); }, {"edited on the other computer"}},
      {"PUT",
       [](SyncFixture& f) { f.write_local("a.txt", "saved here"); },
       {"edited on the other computer", "saved here"}},
      {"DELETE", [](SyncFixture& f) { f.remove_local("a.txt"); }, {"edited on the other computer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    use_zone(zone() + "-" + c.method);
    vault_seed("a.txt", "v1");
    settle();
    c.local_change(*f);
    before(c.method, "a.txt", [&] { vault_write("a.txt", "edited on the other computer"); });
    auto summary = pass();
    EXPECT_EQ(hooks_run.load(), 1);
    EXPECT_TRUE(summary) << summary.error().message();
    settle();
    EXPECT_EQ(f->local_state(), f->remote_state());
    EXPECT_THAT(contents(f->local_state()), ::testing::IsSupersetOf(c.kept));
  }
}

TEST_F(RaceOnApache, AFileAddedToAFolderBeingDeletedSurvives) {
  vault_seed("d/x.txt", "x");
  settle();
  f->remove_local("d");
  // The folder's own delete comes after its files': the addition lands before it.
  before("DELETE", "d/x.txt", [&] { vault_write("d/new.txt", "added on the other computer"); });
  auto summary = pass();
  EXPECT_EQ(hooks_run.load(), 1);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->left, std::vector<std::string>{remote("d")}) << "the folder waits for the next pass";
  settle();
  EXPECT_EQ(f->local_state(), f->remote_state());
  EXPECT_EQ(contents(f->local_state()), std::vector<std::string>{"added on the other computer"});
}

// A folder deleted here is moved aside in the vault first, looked into there, and
// removed only when it holds nothing unseen. Another computer adds to it at each moment
// of that; nothing it added is lost and nothing is left hidden in the vault.
TEST_F(RaceOnApache, AFolderBeingDeletedKeepsWhatAnotherComputerAddsAtEveryMoment) {
  // Matched when the request comes, in the zone of the case then in use.
  auto at = [this](std::string method, std::string relative) -> FaultProxy::Match {
    return [this, method, relative](const FaultProxy::Request& r) {
      return r.method == method && r.path == remote(relative);
    };
  };
  auto on_aside = [this](std::string method) -> FaultProxy::Match {
    return [this, method](const FaultProxy::Request& r) {
      return r.method == method && r.path.starts_with(remote("") + "/.lodera-aside-") && r.path.ends_with("-d");
    };
  };
  auto add = [&](const std::string& relative, std::string_view content) { vault_write(relative, content); };
  struct Moment {
    FaultProxy::Match match;
    std::function<void(const FaultProxy::Request&)> action;
  };
  struct Case {
    const char* name;
    std::vector<Moment> moments;
    std::vector<std::string> kept;
    bool under_a_conflict_name = false;
  };
  const std::vector<Case> cases{
      {"added before the move aside", {{at("MOVE", "d"), [&](auto&) { add("d/new.txt", "added"); }}}, {"added"}},
      // The other computer finds no folder there any more and makes it again.
      {"added after the move aside, before the look",
       {{on_aside("PROPFIND"), [&](auto&) { add("d/new.txt", "added"); }}},
       {"added"}},
      {"added before the folder aside is deleted",
       {{on_aside("DELETE"), [&](auto&) { add("d/new.txt", "added"); }}},
       {"added"}},
      {"added before the move aside, the name taken before it goes back",
       {{at("MOVE", "d"), [&](auto&) { add("d/new.txt", "added"); }},
        {on_aside("PROPFIND"), [&](auto&) { add("d/other.txt", "made anew"); }}},
       {"added", "made anew"},
       true},
      // Another computer's run takes the folder aside for one a stopped pass left.
      {"put back by another computer's run before the look",
       {{on_aside("PROPFIND"),
         [&](const FaultProxy::Request& r) {
           const fs::path aside = s_dav->root() / r.path.substr(1);
           fs::rename(aside, aside.parent_path() / "d");
         }}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_zone(zone() + "-" + std::to_string(&c - cases.data()));
    vault_seed("d/x.txt", "x");
    vault_seed("d/sub/y.txt", "y");
    settle();
    f->remove_local("d");
    for (const auto& moment : c.moments)
      proxy->add({.match = moment.match, .hook = [this, action = moment.action](const FaultProxy::Request& r) {
                    ++hooks_run;
                    action(r);
                  }});
    auto summary = pass();
    EXPECT_EQ(hooks_run.load(), static_cast<int>(c.moments.size()));
    EXPECT_TRUE(summary) << summary.error().message();
    settle();
    // Both sides alike: a folder left aside in the vault would show here.
    EXPECT_EQ(f->local_state(), f->remote_state());
    EXPECT_EQ(contents(f->local_state()), c.kept);
    const auto listed = names(f->remote_state());
    EXPECT_EQ(std::ranges::any_of(listed, [](const std::string& name) { return name.starts_with("d (conflit "); }),
              c.under_a_conflict_name)
        << ::testing::PrintToString(listed);
  }
}

// What is recorded must be what was written.

TEST_F(RaceOnApache, ASaveRightAfterADownloadReachesTheVault) {
  f->write_local("a.txt", "v1");
  settle();
  vault_seed("a.txt", "v2 from the vault");
  disk->target = f->root() / "a.txt";
  disk->hook = [&] {
    ++hooks_run;
    lodera::testing::write_file(f->root() / "a.txt", "v3, saved as soon as it came");
  };
  auto summary = pass();
  EXPECT_EQ(hooks_run.load(), 1);
  EXPECT_TRUE(summary) << summary.error().message();
  settle();
  EXPECT_EQ(f->remote_state()["a.txt"], "v3, saved as soon as it came");
  EXPECT_EQ(f->local_state(), f->remote_state());
}

TEST_F(RaceOnApache, ARewriteOfTheSameLengthDuringAnUploadIsSentAgainWhole) {
  // The save lands once the first MiB has gone on: the engine is still reading the file.
  constexpr std::size_t kSize = 8 << 20;
  const std::string first(kSize, 'o'), second(kSize, 'n');
  f->write_local("big.bin", first);
  const fs::path file = f->root() / "big.bin";
  auto save_in_place = [&] {
    ++hooks_run;
    testing_support::rewrite_within_the_second(file, second);
  };
  proxy->add({.match = FaultProxy::on("PUT", remote("big.bin")),
              .during_request = save_in_place,
              .during_request_after = 1 << 20});
  (void)pass();
  EXPECT_EQ(hooks_run.load(), 1);
  settle();
  auto vault = f->remote_state();
  EXPECT_EQ(describe(vault["big.bin"]), describe(second));
  EXPECT_TRUE(vault == f->local_state());
}

TEST_F(RaceOnApache, ABodyCutShortWithoutLengthIsNoDownload) {
  std::string body(100'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  vault_write("r.bin", body);
  proxy->add({.match = FaultProxy::on("GET", remote("r.bin")), .cut_after = 4096, .keep_length = false});
  (void)pass();
  EXPECT_EQ(proxy->applied(), 1);
  EXPECT_EQ(names(f->local_state()), std::vector<std::string>{});
  EXPECT_FALSE(has_row("r.bin"));
  settle();
  EXPECT_EQ(describe(f->local_state()["r.bin"]), describe(body));
  EXPECT_TRUE(f->local_state() == f->remote_state());
}

// Another computer makes the file longer just before the GET goes on, and the answer,
// without a length, breaks off where the listed version ended: the one HEAD that follows
// finds another version, and the front of the new one never takes the name. Answers with
// a length cost no HEAD.
TEST_F(RaceOnApache, ABodyWithoutLengthCutWhereTheListedVersionEndedIsNoDownload) {
  std::string listed(50'000, '\0'), longer(120'000, '\0');
  for (std::size_t i = 0; i < listed.size(); ++i) listed[i] = static_cast<char>('a' + i % 26);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 13);
  vault_seed("r.bin", listed);
  proxy->add({.match = FaultProxy::on("GET", remote("r.bin")),
              .hook = [&](const FaultProxy::Request&) { vault_write("r.bin", longer); },
              .cut_after = listed.size(),
              .keep_length = false});
  auto summary = pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(proxy->applied(), 1);
  EXPECT_EQ(summary->left, std::vector<std::string>{remote("r.bin")});
  EXPECT_EQ(names(f->local_state()), std::vector<std::string>{});
  EXPECT_FALSE(has_row("r.bin"));
  EXPECT_EQ(proxy->requests("HEAD", remote("r.bin")).size(), 1u);
  settle();
  EXPECT_EQ(describe(f->local_state()["r.bin"]), describe(longer));
  EXPECT_TRUE(f->local_state() == f->remote_state());
  EXPECT_EQ(proxy->requests("HEAD", remote("r.bin")).size(), 1u);
}

// Preconditions reach the server, and its refusal leaves the entry for the next pass.

TEST_F(RaceOnApache, WritesCarryTheirPreconditionsToTheServer) {
  vault_seed("known.txt", "v1");
  vault_seed("gone.txt", "g");
  settle();
  f->write_local("known.txt", "v2 saved here");
  f->write_local("new.txt", "n");
  f->remove_local("gone.txt");
  proxy->clear_requests();
  auto summary = pass();
  EXPECT_TRUE(summary) << summary.error().message();
  auto known = proxy->requests("PUT", remote("known.txt"));
  ASSERT_EQ(known.size(), 1u);
  EXPECT_THAT(known[0].header("If-Match").value_or("(none)"), HasSubstr("\""));
  auto fresh = proxy->requests("PUT", remote("new.txt"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].header("If-None-Match").value_or("(none)"), "*");
  auto gone = proxy->requests("DELETE", remote("gone.txt"));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_THAT(gone[0].header("If-Match").value_or("(none)"), HasSubstr("\""));
  settle();
  EXPECT_EQ(f->remote_state(), (Tree{{"known.txt", "v2 saved here"}, {"new.txt", "n"}}));
}

TEST_F(RaceOnApache, ARefusedPreconditionLeavesTheEntryForTheNextPass) {
  vault_seed("known.txt", "v1");
  vault_seed("gone.txt", "g");
  settle();
  const auto rows_before = f->rows();
  f->write_local("known.txt", "v2 saved here");
  f->write_local("new.txt", "n");
  f->remove_local("gone.txt");
  const std::vector<std::pair<std::string, std::string>> refused{
      {"PUT", "known.txt"}, {"PUT", "new.txt"}, {"DELETE", "gone.txt"}};
  for (const auto& [method, relative] : refused)
    proxy->add({.match = FaultProxy::on(method, remote(relative)), .answer = 412});
  auto summary = pass();
  EXPECT_EQ(proxy->applied(), 3);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_THAT(summary->left,
              ::testing::UnorderedElementsAre(remote("known.txt"), remote("new.txt"), remote("gone.txt")));
  // The rows stay, but the refused deletion's forgets the vault version it knew: the
  // vault holds another one, maybe of the same size and second, which must come down
  // rather than be deleted as the known one at the next pass.
  auto expected_rows = rows_before;
  for (auto& row : expected_rows)
    if (row.path == remote("gone.txt")) row = {row.path, false, {}, {}, {}, {}};
  EXPECT_EQ(f->rows(), expected_rows);
  EXPECT_EQ(f->remote_state(), (Tree{{"known.txt", "v1"}, {"gone.txt", "g"}}));
  settle();
  EXPECT_EQ(f->remote_state(), (Tree{{"known.txt", "v2 saved here"}, {"new.txt", "n"}, {"gone.txt", "g"}}));
  EXPECT_EQ(f->local_state(), f->remote_state());
}

// A server whose HEAD leaves out the length, the date or a strong entity tag, or gives
// the length of another form of the file: the file's own listing decides instead, and
// the edit reaches the vault.
TEST_F(RaceOnApache, AHeadWithoutLengthDateOrStrongTagAsksTheFilesOwnListing) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto without = [](std::vector<std::string> names) {
    return [names](Headers& headers) {
      std::erase_if(headers, [&](const auto& h) {
        return std::ranges::any_of(names, [&](const auto& n) { return equals_ascii_nocase(n, h.first); });
      });
    };
  };
  auto replaced = [](std::string name, std::function<std::string(const std::string&)> value) {
    return [name, value](Headers& headers) {
      for (auto& [k, v] : headers)
        if (equals_ascii_nocase(k, name)) v = value(v);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Headers&)> edit; // none: the HEAD as Apache sends it
    bool listing_asked;
    const char* condition; // the header the writes carry
  };
  const std::vector<Case> cases{
      {"as-sent", {}, false, "If-Match"},
      {"no-length-no-date", without({"Content-Length", "Last-Modified"}), true, "If-Match"},
      {"no-tag", without({"ETag", "Content-Length", "Last-Modified"}), true, "If-Unmodified-Since"},
      {"weak-tag", replaced("ETag", [](const std::string& tag) { return "W/" + tag; }), true, "If-Unmodified-Since"},
      {"other-length", replaced("Content-Length", [](const std::string&) { return "3"; }), true, "If-Match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_zone(zone() + "-" + c.name);
    vault_seed("a.txt", "v1");
    vault_seed("b.txt", "b");
    settle();
    f->write_local("a.txt", "v2 saved here");
    f->remove_local("b.txt");
    if (c.edit) {
      const std::string zone_path = remote("");
      proxy->add({.match =
                      [zone_path](const FaultProxy::Request& r) {
                        return r.method == "HEAD" && r.path.starts_with(zone_path + "/");
                      },
                  .edit_answer = c.edit,
                  .times = 0});
    }
    proxy->clear_requests();
    auto summary = pass();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->uploaded, 1u);
    EXPECT_EQ(summary->pushed, 1u);
    EXPECT_EQ(summary->left, std::vector<std::string>{});
    EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "v2 saved here"}}));
    // What the vault was asked about each file, in order (the upload's row reads the
    // file's listing once it is sent).
    auto asked = [&](const std::string& relative) {
      std::vector<std::string> methods;
      for (const auto& r : proxy->requests())
        if (r.path == remote(relative))
          methods.push_back(r.method == "PROPFIND" ? "PROPFIND " + r.header("Depth").value_or("?") : r.method);
      return methods;
    };
    using Methods = std::vector<std::string>;
    EXPECT_EQ(asked("a.txt"), c.listing_asked ? (Methods{"HEAD", "PROPFIND 0", "PUT", "PROPFIND 0"})
                                              : (Methods{"HEAD", "PUT", "PROPFIND 0"}));
    EXPECT_EQ(asked("b.txt"),
              c.listing_asked ? (Methods{"HEAD", "PROPFIND 0", "DELETE"}) : (Methods{"HEAD", "DELETE"}));
    for (const auto& [method, relative] : {std::pair{"PUT", "a.txt"}, std::pair{"DELETE", "b.txt"}}) {
      SCOPED_TRACE(method);
      auto writes = proxy->requests(method, remote(relative));
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_TRUE(writes[0].header(c.condition).has_value());
      if (std::string_view(c.condition) != "If-Match") EXPECT_FALSE(writes[0].header("If-Match").has_value());
    }
    EXPECT_EQ(f->local_state(), f->remote_state());
  }
}

TEST_F(RaceOnApache, AVaultEditSeenOnlyByTheFilesOwnListingLeavesTheWrite) {
  vault_seed("a.txt", "v1");
  settle();
  f->write_local("a.txt", "saved here");
  // Every HEAD without length and date; the first once the other computer's edit landed.
  proxy->add({.match = FaultProxy::on("HEAD", remote("a.txt")),
              .hook =
                  [&](const FaultProxy::Request&) {
                    if (hooks_run++ == 0) vault_seed("a.txt", "edited on the other computer");
                  },
              .edit_answer =
                  [](std::vector<std::pair<std::string, std::string>>& headers) {
                    std::erase_if(headers, [](const auto& h) {
                      return equals_ascii_nocase(h.first, "Content-Length") ||
                             equals_ascii_nocase(h.first, "Last-Modified");
                    });
                  },
              .times = 0});
  auto summary = pass();
  EXPECT_EQ(hooks_run.load(), 1);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->left, std::vector<std::string>{remote("a.txt")});
  EXPECT_TRUE(proxy->requests("PUT", remote("a.txt")).empty());
  EXPECT_EQ(f->remote_state()["a.txt"], "edited on the other computer");
  settle();
  EXPECT_EQ(f->local_state(), f->remote_state());
  EXPECT_EQ(contents(f->local_state()), (std::vector<std::string>{"edited on the other computer", "saved here"}));
}

// The run around the real pass: a write the vault refuses at every run is counted, the
// status says it waits (never "À jour"), and the third run in a row names it once.
TEST_F(RaceOnApache, AWriteRefusedThreeRunsInARowIsNamedOnceAndTheStatusSaysItWaits) {
  vault_seed("a.txt", "v1");
  settle();
  f->write_local("a.txt", "saved here");
  constexpr int kRefused = 4;
  proxy->add({.match = FaultProxy::on("PUT", remote("a.txt")), .answer = 412, .times = kRefused});

  lodera::testing::HeadlessApp app(f->dir() / "app");
  config::Settings settings;
  settings.syncRoot = f->root();
  settings.syncZone = remote("");
  auto app_db = state::open_state_db(f->dir() / "app.db");
  ASSERT_TRUE(app_db);
  auto state = std::make_shared<AppState>(settings, through->client(), state::StateDb(std::move(*app_db)));
  app.manage(state);
  auto waiting_named = [&] {
    std::vector<std::string> named;
    for (const auto& event : app.events())
      if (event.name == "sync:activity" && event.payload["kind"] == "waiting")
        named.push_back(event.payload["path"].get<std::string>());
    return named;
  };
  lodera::testing::LogCapture log;
  const std::string warning = remote("a.txt") + " : toujours en attente après 3 passes de suite";
  for (int run = 1; run <= kRefused; ++run) {
    SCOPED_TRACE(run);
    run_sync_with(app, [&](SyncContext&) { return pass(); });
    const SyncStatus status = sync_status_snapshot(*state);
    EXPECT_EQ(status.phase, SyncPhase::Waiting);
    EXPECT_EQ(status.message, "1 fichier en attente");
    EXPECT_TRUE(status.lastSync);
    EXPECT_EQ(waiting_named().size(), run < 3 ? 0u : 1u);
    EXPECT_EQ(log.matching("[WARN] " + warning).size(), run < 3 ? 0u : 1u);
  }
  EXPECT_EQ(waiting_named(), std::vector<std::string>{remote("a.txt")});
  EXPECT_EQ(f->remote_state()["a.txt"], "v1");
  EXPECT_EQ(proxy->applied(), kRefused);

  // It goes through, then a run that leaves nothing is up to date as before.
  for (const char* message : {"1 fichier envoyé", "À jour"}) {
    run_sync_with(app, [&](SyncContext&) { return pass(); });
    const SyncStatus status = sync_status_snapshot(*state);
    EXPECT_EQ(status.phase, SyncPhase::Idle);
    EXPECT_EQ(status.message, message);
  }
  EXPECT_EQ(f->remote_state()["a.txt"], "saved here");
  EXPECT_EQ(waiting_named().size(), 1u);
  EXPECT_EQ(log.matching(warning).size(), 1u);
}

} // namespace
} // namespace lodera::sync
