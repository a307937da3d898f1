// The planner's decision tables, moves and folder lists, as (remote, local, rows) →
// plan lines.

#include <set>

#include <gtest/gtest.h>

#include "sync/plan.hpp"

namespace lodera::sync {
namespace {

using state::EntryRow;
using webdav::DavEntry;
using Lines = std::vector<std::string>;

struct Views {
  RemoteListing remote;
  LocalScan local;
  RowMap rows;

  Views& rf(const std::string& path, std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime) {
    remote[path] = DavEntry{path, std::string(last(path)), false, size, mtime};
    return *this;
  }
  Views& rd(const std::string& path) {
    remote[path] = DavEntry{path, std::string(last(path)), true, std::nullopt, std::nullopt};
    return *this;
  }
  Views& lf(const std::string& path, std::uint64_t size, std::int64_t mtime) {
    local[path] = LocalEntry{size, mtime, false};
    return *this;
  }
  Views& ld(const std::string& path) {
    local[path] = LocalEntry{0, 0, true};
    return *this;
  }
  Views& wf(const std::string& path, std::optional<std::int64_t> rs, std::optional<std::int64_t> rm,
            std::optional<std::int64_t> ls, std::optional<std::int64_t> lm) {
    rows[path] = EntryRow{path, false, rs, rm, ls, lm};
    return *this;
  }
  Views& wd(const std::string& path) {
    rows[path] = EntryRow{path, true, {}, {}, {}, {}};
    return *this;
  }
  static std::string_view last(std::string_view path) { return path.substr(path.rfind('/') + 1); }

  Lines plan() const { return plan_lines(make_plan(remote, local, rows)); }
};

struct Case {
  const char* name;
  Views views;
  Lines expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.views.plan(), c.expected) << c.name;
}

// A file settled at remote (10, 100) and local (10, 200).
Views settled() { return Views{}.wf("/Z/a", 10, 100, 10, 200); }

TEST(Plan, FileDecisionTable) {
  run({
      {"both sides, no row: conflict even when equal",
       Views{}.rf("/Z/a", 10, 100).lf("/Z/a", 10, 100),
       {"conflict /Z/a"}},
      {"both changed: conflict", settled().rf("/Z/a", 11, 101).lf("/Z/a", 12, 201), {"conflict /Z/a"}},
      {"remote changed only: download", settled().rf("/Z/a", 10, 101).lf("/Z/a", 10, 200), {"download /Z/a"}},
      {"local changed only: upload", settled().rf("/Z/a", 10, 100).lf("/Z/a", 10, 201), {"upload /Z/a"}},
      {"local size changed only: upload", settled().rf("/Z/a", 10, 100).lf("/Z/a", 9, 200), {"upload /Z/a"}},
      {"neither changed: nothing", settled().rf("/Z/a", 10, 100).lf("/Z/a", 10, 200), {}},
      {"remote only, no row: download", Views{}.rf("/Z/a", 1, 1), {"download /Z/a"}},
      {"remote only, changed since row: download", settled().rf("/Z/a", 10, 999), {"download /Z/a"}},
      {"remote only, unchanged: delete remote", settled().rf("/Z/a", 10, 100), {"delete-remote /Z/a"}},
      {"local only, no row: upload", Views{}.lf("/Z/a", 1, 1), {"upload /Z/a"}},
      {"local only, changed since row: upload", settled().lf("/Z/a", 10, 999), {"upload /Z/a"}},
      {"local only, unchanged: delete local", settled().lf("/Z/a", 10, 200), {"delete-local /Z/a"}},
      {"row only: forgotten", settled(), {"forget /Z/a"}},
      {"row without local values: local counts as changed",
       Views{}.wf("/Z/a", 10, 100, std::nullopt, std::nullopt).rf("/Z/a", 10, 100).lf("/Z/a", 0, 0),
       {"upload /Z/a"}},
      {"remote without size or time equals NULL in the row",
       Views{}.wf("/Z/a", std::nullopt, std::nullopt, 1, 1).rf("/Z/a", std::nullopt, std::nullopt).lf("/Z/a", 1, 1),
       {}},
      {"remote size absent against a stored size: changed",
       settled().rf("/Z/a", std::nullopt, 100).lf("/Z/a", 10, 200),
       {"download /Z/a"}},
      {"letter case makes two paths", Views{}.rf("/Z/A", 1, 1).lf("/Z/a", 1, 1), {"download /Z/A", "upload /Z/a"}},
  });
}

TEST(Plan, FirstSideHoldingThePathSaysFolderOrFile) {
  run({
      {"remote folder, local file: a folder, created locally (fails later)",
       Views{}.rd("/Z/x").lf("/Z/x", 1, 1),
       {"create-local /Z/x"}},
      {"remote file, local folder: a file in conflict", Views{}.rf("/Z/x", 1, 1).ld("/Z/x"), {"conflict /Z/x"}},
  });
}

// A file the folder replaced locally: the vault's file goes first (a MKCOL over it, or a
// PUT below it, cannot succeed), and the folder with what it holds follows at the next
// pass. Where the vault's file changed too, the local folder is put aside instead.
TEST(Plan, AFileReplacedByAFolderLocally) {
  auto replaced = [] {
    return Views{}.wf("/Z/x", 10, 100, 10, 200).rf("/Z/x", 10, 100).ld("/Z/x").lf("/Z/x/page.jpg", 3, 3).ld("/Z/x/sub");
  };
  run({
      {"unchanged in the vault: its file is deleted, the folder waits", replaced(), {"delete-remote /Z/x"}},
      {"changed in the vault: the folder is put aside", replaced().rf("/Z/x", 11, 101), {"conflict /Z/x"}},
      {"no row: the folder is put aside",
       Views{}.rf("/Z/x", 10, 100).ld("/Z/x").lf("/Z/x/page.jpg", 3, 3),
       {"conflict /Z/x"}},
      {"a folder row: the folder is put aside with what it holds",
       Views{}.wd("/Z/x").wf("/Z/x/page.jpg", 3, 3, 3, 3).rf("/Z/x", 10, 100).ld("/Z/x").lf("/Z/x/page.jpg", 3, 3),
       {"conflict /Z/x"}},
      {"a file moved away and a folder in its place: a move", replaced().lf("/Z/y", 10, 200), {"move /Z/x -> /Z/y"}},
  });
}

// The same seen from the other side: a vault folder where the folder holds the file the
// row knew. The unchanged file goes and the folder comes down at the next pass; an edited
// file stays, and the folder waits for it (its creation fails until one is renamed).
TEST(Plan, AFileReplacedByAFolderInTheVault) {
  auto replaced = [] {
    return Views{}.wf("/Z/x", 10, 100, 10, 200).rd("/Z/x").lf("/Z/x", 10, 200).rf("/Z/x/page.jpg", 3, 3).rd("/Z/x/sub");
  };
  run({
      {"unchanged here: the file is deleted, the folder waits", replaced(), {"delete-local /Z/x"}},
      {"edited here: the folder is made and fails",
       replaced().lf("/Z/x", 11, 201),
       {"create-local /Z/x", "create-local /Z/x/sub", "download /Z/x/page.jpg"}},
      {"no row: the folder is made and fails", Views{}.rd("/Z/x").lf("/Z/x", 1, 1), {"create-local /Z/x"}},
  });
}

TEST(Plan, FolderTable) {
  run({
      {"both, no row: recorded", Views{}.rd("/Z/d").ld("/Z/d"), {"record-folder /Z/d"}},
      {"both, row: nothing", Views{}.rd("/Z/d").ld("/Z/d").wd("/Z/d"), {}},
      {"remote only, no row: created locally", Views{}.rd("/Z/d"), {"create-local /Z/d"}},
      {"remote only, row: deleted remotely", Views{}.rd("/Z/d").wd("/Z/d"), {"delete-remote-folder /Z/d"}},
      {"local only, no row: created remotely", Views{}.ld("/Z/d"), {"create-remote /Z/d"}},
      {"local only, row, nothing new below: removed locally", Views{}.ld("/Z/d").wd("/Z/d"), {"remove-local /Z/d"}},
      {"local only, row, new file below: created again remotely",
       Views{}.ld("/Z/d").wd("/Z/d").lf("/Z/d/n", 1, 1),
       {"create-remote /Z/d", "upload /Z/d/n"}},
      {"local only, row, changed file below: created again remotely",
       Views{}.ld("/Z/d").wd("/Z/d").lf("/Z/d/n", 2, 2).wf("/Z/d/n", 1, 1, 1, 1),
       {"create-remote /Z/d", "upload /Z/d/n"}},
      {"local only, row, unchanged file below: removed with it",
       Views{}.ld("/Z/d").wd("/Z/d").lf("/Z/d/n", 1, 1).wf("/Z/d/n", 1, 1, 1, 1),
       {"delete-local /Z/d/n", "remove-local /Z/d"}},
      {"folder row gone from both sides: forgotten", Views{}.wd("/Z/d"), {"forget /Z/d"}},
      {"file row gone from both: forgotten once", Views{}.wf("/Z/f", 1, 1, 1, 1), {"forget /Z/f"}},
  });
}

TEST(Plan, FoldersAreCreatedParentsFirstAndRemovedChildrenFirst) {
  run({
      {"create",
       Views{}.rd("/Z/a/b/c").rd("/Z/a").rd("/Z/a/b").ld("/Z/x/y").ld("/Z/x"),
       {"create-local /Z/a", "create-local /Z/a/b", "create-local /Z/a/b/c", "create-remote /Z/x",
        "create-remote /Z/x/y"}},
      {"remove",
       Views{}.ld("/Z/a").ld("/Z/a/b").wd("/Z/a").wd("/Z/a/b").rd("/Z/x").rd("/Z/x/y").wd("/Z/x").wd("/Z/x/y"),
       {"remove-local /Z/a/b", "remove-local /Z/a", "delete-remote-folder /Z/x/y", "delete-remote-folder /Z/x"}},
  });
}

TEST(Plan, Moves) {
  run({
      {"a renamed file is one move",
       Views{}.wf("/Z/old", 5, 50, 5, 500).rf("/Z/old", 5, 50).lf("/Z/new", 5, 500),
       {"move /Z/old -> /Z/new"}},
      {"into another folder alike",
       Views{}.wf("/Z/old", 5, 50, 5, 500).rf("/Z/old", 5, 50).ld("/Z/d").lf("/Z/d/new", 5, 500),
       {"create-remote /Z/d", "move /Z/old -> /Z/d/new"}},
      {"two files with one key: no move",
       Views{}
           .wf("/Z/o1", 5, 50, 5, 500)
           .rf("/Z/o1", 5, 50)
           .lf("/Z/n1", 5, 500)
           .wf("/Z/o2", 5, 51, 5, 500)
           .rf("/Z/o2", 5, 51)
           .lf("/Z/n2", 5, 500),
       {"upload /Z/n1", "upload /Z/n2", "delete-remote /Z/o1", "delete-remote /Z/o2"}},
      {"a copy beside a file still in place is an upload",
       Views{}.wf("/Z/a", 5, 50, 5, 500).rf("/Z/a", 5, 50).lf("/Z/a", 5, 500).lf("/Z/b", 5, 500),
       {"upload /Z/b"}},
      {"a changed old remote file makes no move (download and upload)",
       Views{}.wf("/Z/old", 5, 50, 5, 500).rf("/Z/old", 6, 60).lf("/Z/new", 5, 500),
       {"upload /Z/new", "download /Z/old"}},
      {"a time that differs makes no move",
       Views{}.wf("/Z/old", 5, 50, 5, 500).rf("/Z/old", 5, 50).lf("/Z/new", 5, 501),
       {"upload /Z/new", "delete-remote /Z/old"}},
      // /Z/sent was saved again in place while it was sent (its row knows no local
      // version), then renamed to /Z/new: /Z/new may hold that save, not /Z/old's bytes.
      {"a file gone whose row knows no local version: no move",
       Views{}
           .wf("/Z/old", 5, 50, 5, 500)
           .rf("/Z/old", 5, 50)
           .wf("/Z/sent", 5, 60, std::nullopt, std::nullopt)
           .rf("/Z/sent", 5, 60)
           .lf("/Z/new", 5, 500),
       {"upload /Z/new", "delete-remote /Z/old", "delete-remote /Z/sent"}},
  });
}

// A file renamed here (/Z/F/a -> /Z/F/b) while another computer moved its folder to /Z/G:
// the copy here gives way to the one in the moved folder, only when the three tell one
// story (one row gone from both sides, one new file here with its local version, one new
// vault file of its name with its vault version, in another folder).
TEST(Plan, ARenameHereGivesWayToItsFolderMovedInTheVault) {
  auto world = [] { return Views{}.wd("/Z/F").wf("/Z/F/a", 5, 50, 5, 500).ld("/Z/F").lf("/Z/F/b", 5, 500).rd("/Z/G"); };
  run({
      {"the folder moved in the vault",
       world().rf("/Z/G/a", 5, 50),
       {"create-local /Z/G", "delete-local /Z/F/b", "download /Z/G/a", "remove-local /Z/F", "forget /Z/F/a"}},
      {"another name in the vault: a rename there, not a folder move",
       world().rf("/Z/G/c", 5, 50),
       {"create-local /Z/G", "create-remote /Z/F", "upload /Z/F/b", "download /Z/G/c", "forget /Z/F/a"}},
      {"another vault version",
       world().rf("/Z/G/a", 5, 51),
       {"create-local /Z/G", "create-remote /Z/F", "upload /Z/F/b", "download /Z/G/a", "forget /Z/F/a"}},
      {"two vault files of that key",
       world().rf("/Z/G/a", 5, 50).rd("/Z/H").rf("/Z/H/a", 5, 50),
       {"create-local /Z/G", "create-local /Z/H", "create-remote /Z/F", "upload /Z/F/b", "download /Z/G/a",
        "download /Z/H/a", "forget /Z/F/a"}},
  });
}

// A folder the vault lost keeps its place there when anything below must still go up;
// otherwise a MKCOL or MOVE under it would answer 409 on every pass.
TEST(Plan, FolderGoneRemotelyIsKeptForWhatMustReachTheVault) {
  run({
      {"a move into it",
       Views{}.ld("/Z/d").wd("/Z/d").wf("/Z/old", 5, 50, 5, 500).rf("/Z/old", 5, 50).lf("/Z/d/new", 5, 500),
       {"create-remote /Z/d", "move /Z/old -> /Z/d/new"}},
      {"a new subfolder",
       Views{}.ld("/Z/d").wd("/Z/d").ld("/Z/d/sub"),
       {"create-remote /Z/d", "create-remote /Z/d/sub"}},
      {"a kept subfolder keeps its parent",
       Views{}.ld("/Z/d").wd("/Z/d").ld("/Z/d/s").wd("/Z/d/s").lf("/Z/d/s/f", 1, 1),
       {"create-remote /Z/d", "create-remote /Z/d/s", "upload /Z/d/s/f"}},
      {"a conflict below",
       Views{}.ld("/Z/d").wd("/Z/d").lf("/Z/d/f", 1, 1).rf("/Z/d/f", 1, 1),
       {"create-remote /Z/d", "conflict /Z/d/f"}},
  });
}

// A folder deleted locally is deleted in the vault only when nothing below it was never
// seen here; otherwise a document put off by the service would go before it came down.
TEST(Plan, NoRecursiveRemoteDeleteOverUnseenDocuments) {
  run({
      {"a download below",
       Views{}.rd("/Z/d").wd("/Z/d").rf("/Z/d/new", 1, 1),
       {"create-local /Z/d", "download /Z/d/new"}},
      {"a new remote subfolder below",
       Views{}.rd("/Z/d").wd("/Z/d").rd("/Z/d/s"),
       {"create-local /Z/d", "create-local /Z/d/s"}},
      {"an unchanged known file below goes with it",
       Views{}.rd("/Z/d").wd("/Z/d").rf("/Z/d/k", 1, 1).wf("/Z/d/k", 1, 1, 1, 1),
       {"delete-remote /Z/d/k", "delete-remote-folder /Z/d"}},
      {"nested: the deep download keeps both folders",
       Views{}.rd("/Z/d").wd("/Z/d").rd("/Z/d/s").wd("/Z/d/s").rf("/Z/d/s/new", 1, 1),
       {"create-local /Z/d", "create-local /Z/d/s", "download /Z/d/s/new"}},
  });
}

TEST(Plan, ZoneForms) {
  EXPECT_EQ(zone_key("/Docs/"), "/Docs");
  EXPECT_EQ(zone_key("/"), "/");
  EXPECT_EQ(zone_key("//"), "/");
  EXPECT_EQ(child_key("/", "a"), "/a");
  EXPECT_EQ(child_key("/Docs", "a"), "/Docs/a");
  EXPECT_TRUE(within_zone("/Docs", "/Docs"));
  EXPECT_TRUE(within_zone("/Docs", "/Docs/y"));
  EXPECT_FALSE(within_zone("/Docs", "/DocsX/y"));
  EXPECT_FALSE(within_zone("/Docs", "/Doc"));
  EXPECT_TRUE(within_zone("/", "/anything"));
}

TEST(Plan, PathDepth) {
  EXPECT_EQ(path_depth("/Documents"), 1u);
  EXPECT_EQ(path_depth("/Documents/a/b"), 3u);
  EXPECT_EQ(path_depth(""), 0u);
}

// Downloads, uploads and deletions spread over folders, files below the zone's top
// among them: each folder's actions stand together, and over a few passes every folder
// and, in each folder, every file comes first (a file refused at each pass ends each
// pass, yet the others all get their turn).
TEST(Plan, FilesGoFolderByFolderInANewOrderAtEachPass) {
  Views v;
  const std::vector<std::string> folders{"/Z", "/Z/a", "/Z/b", "/Z/a/c"};
  for (const auto& folder : folders) {
    if (folder != "/Z") v.rd(folder).wd(folder).ld(folder);
    for (int i = 0; i < 4; ++i) {
      const std::string path = folder + "/f" + std::to_string(i);
      if (i == 0) v.rf(path, 1, 1);
      if (i == 1) v.lf(path, 1, 1);
      if (i == 2) v.rf(path, 1, 1).wf(path, 1, 1, 1, 1);
      if (i == 3) v.rf(path, 2, 2).lf(path, 1, 1).wf(path, 1, 1, 1, 1);
    }
  }
  auto folder_of = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  std::set<std::string> first_folders, first_files;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    const PassPlan plan = make_plan(v.remote, v.local, v.rows, seed);
    ASSERT_EQ(plan.file_actions.size(), 16u) << "seed " << seed;
    std::set<std::string> closed;
    std::string current;
    for (const auto& entry : plan.file_actions) {
      const std::string folder = folder_of(entry.path);
      if (folder == current) continue;
      EXPECT_TRUE(closed.insert(current).second || current.empty()) << "seed " << seed;
      EXPECT_FALSE(closed.contains(folder)) << entry.path << " after its folder was left, seed " << seed;
      current = folder;
      first_files.insert(entry.path);
    }
    first_folders.insert(folder_of(plan.file_actions.front().path));
  }
  EXPECT_EQ(first_folders, std::set<std::string>(folders.begin(), folders.end()));
  EXPECT_EQ(first_files.size(), 16u);
}

TEST(Plan, EmptyViewsGiveAnEmptyPlan) { EXPECT_TRUE(make_plan({}, {}, {}).empty()); }

} // namespace
} // namespace lodera::sync
