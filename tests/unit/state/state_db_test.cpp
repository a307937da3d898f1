/*
 * Exercises the local SQLite state store against real files in temporary folders: opening,
 * reading, upserting, batching, forgetting a subtree, and sharing one handle between holders and
 * threads. The tests write and read through the store's own functions, and use a second raw
 * connection to inspect what is stored, plant bad values or hold a lock. That second connection
 * sees only committed data, so it also shows that a write has really ended. Rows are compared as
 * whole EntryRow values or as sorted lists of paths.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "composition/app_state.hpp"
#include "state/state_db.hpp"
#include "temp_dir.hpp"

namespace lodera::state {
namespace {

using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
StateDb open_or_die(const std::filesystem::path& path) {
  auto connection = open_state_db(path);
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().message());
  return StateDb(std::move(*connection));
}

// Sorted so that comparisons do not depend on the order in which read_entries returns the rows.
std::vector<std::string> paths_of(const StateDb& db) {
  auto rows = read_entries(db);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  std::vector<std::string> paths;
  for (auto& row : *rows) paths.push_back(row.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A second, independent connection on the same file, as another process would have.
struct RawDb {
  explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db); }
  ~RawDb() { sqlite3_close(db); }
  // A failed ASSERT here returns from exec only; the calling test is marked failed but goes on.
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  std::string text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      const unsigned char* t = sqlite3_column_text(stmt, sqlite3_column_count(stmt) - 1);
      out += t ? reinterpret_cast<const char*>(t) : "";
    }
    // sqlite3_close refuses to close a connection that still has an unfinalized statement.
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db = nullptr;
};

TEST(StateDbOpen, CreatesFoldersWalAndTheExactTable) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "state.db";
  auto db = open_or_die(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The two lengths catch an edit that makes either statement longer or shorter. It matters most
  // for the table: because of IF NOT EXISTS, a changed definition would not alter databases that
  // already exist.
  EXPECT_EQ(kCreateTableSql.size(), 301u);
  EXPECT_EQ(kUpsertSql.size(), 435u);
  RawDb raw(path);
  // SQLite keeps the statement without its IF NOT EXISTS.
  std::string stored(kCreateTableSql);
  stored.replace(0, std::string_view("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'entries'"), stored);
  // WAL mode is recorded in the database file, so this connection reports it without having set
  // it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST(StateDbOpen, ExistingRowsSurviveReopening) {
  TempDir dir;
  auto path = dir.path() / "state.db";
  {
    // The block ends the first handle's life before the file is opened again, so the row must come
    // from disk.
    auto db = open_or_die(path);
    ASSERT_TRUE(upsert_entry(db, {"/Zone/a.txt", false, 1, 2, 3, 4}));
  }
  auto db = open_or_die(path);
  auto rows = read_entries(db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (EntryRow{"/Zone/a.txt", false, 1, 2, 3, 4}));
}

TEST(StateDbOpen, FailuresAreStateErrorsWithTheirReason) {
  TempDir dir;
  // A regular file used as a parent folder makes folder creation fail with ENOTDIR, before SQLite
  // is involved.
  std::ofstream(dir.path() / "file") << "x";
  auto below_file = open_state_db(dir.path() / "file" / "sub" / "state.db");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), ErrorKind::State);
  EXPECT_EQ(below_file.error().message(),
            "Base d'état locale : création de " + (dir.path() / "file" / "sub").string() + " : Not a directory");

  // SQLite does not read the header when it opens a file, only when a statement first needs the
  // content. The error therefore shows that open_state_db has already run something on the
  // connection.
  std::ofstream(dir.path() / "notes.db") << std::string(4096, 'n');
  auto not_db = open_state_db(dir.path() / "notes.db");
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message(), "Base d'état locale : file is not a database");

  // The byte 0xff cannot occur in UTF-8, so this name is not valid text.
  std::string bad_bytes = (dir.path() / "st\xff.db").string();
  auto bad_name = open_state_db(bad_bytes);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind(), ErrorKind::State);
}

TEST(StateDbRows, UpsertReplacesAndAbsentValuesStayNull) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  ASSERT_TRUE(upsert_entry(db, {"/Zone/r.pdf", false, 10, 20, 30, 40}));
  // The absent values must overwrite the stored 20 and 40 with NULL; an update that skipped them
  // would leave the old numbers in place.
  ASSERT_TRUE(upsert_entry(db, {"/Zone/r.pdf", false, 11, std::nullopt, 31, std::nullopt}));
  auto rows = read_entries(db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (EntryRow{"/Zone/r.pdf", false, 11, std::nullopt, 31, std::nullopt}));
  RawDb raw(dir.path() / "state.db");
  // typeof tells a real NULL from a stored 0 or empty text.
  EXPECT_EQ(raw.text("SELECT typeof(remote_mtime) FROM entries"), "null");

  // A file row settled as a folder loses its sizes and times.
  ASSERT_TRUE(record_path_state(db, "/Zone/r.pdf"));
  rows = read_entries(db);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0], (EntryRow{"/Zone/r.pdf", true}));

  // Extreme values and text that SQL would treat specially go through parameters.
  EntryRow odd{"/Zone/it's \"odd\"; DROP TABLE entries;--", false, INT64_MIN, INT64_MAX, 0, -1};
  ASSERT_TRUE(upsert_entry(db, odd));
  rows = read_entries(db);
  ASSERT_TRUE(rows);
  EXPECT_NE(std::find(rows->begin(), rows->end(), odd), rows->end());
}

TEST(StateDbRows, ABatchIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  ASSERT_TRUE(upsert_entry(db, {"/Z/kept", false, 1, 1, 1, 1}));
  {
    // Another connection makes one path refused; the statement prepared before this
    // change of the schema must still be used correctly.
    RawDb raw(dir.path() / "state.db");
    // The trigger fires on the third row of the batch, after one insert and one update of an
    // existing row, so both kinds of change have to be undone. RAISE(ABORT) takes back only the
    // failing statement and leaves the transaction open; undoing the earlier rows needs a rollback
    // of the whole transaction.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.path = '/Z/bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const std::vector<EntryRow> refused = {
      {"/Z/a", false, 1, 2, 3, 4}, {"/Z/kept", false, 9, 9, 9, 9}, {"/Z/bad", false, 1, 1, 1, 1}};
  auto failed = upsert_entries(db, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::State);
  auto rows = read_entries(db);
  ASSERT_TRUE(rows);
  // `/Z/kept` is back to its ones, not the nines the batch had written, and `/Z/a` is gone.
  EXPECT_EQ(*rows, (std::vector<EntryRow>{{"/Z/kept", false, 1, 1, 1, 1}})) << "nothing of a failed batch stays";

  // The connection is usable again at once: no transaction left open, no binding left over.
  const std::vector<EntryRow> batch = {{"/Z/a", false, 1, 2, 3, 4}, {"/Z/b", false, std::nullopt, 5, std::nullopt, 6}};
  // Row `/Z/b` has absent values right after a full row. If the statement kept its earlier
  // bindings, `/Z/b` would show the size 1 of `/Z/a` instead of `-`.
  ASSERT_TRUE(upsert_entries(db, batch));
  ASSERT_TRUE(upsert_entry(db, {"/Z/c", true}));
  // An empty batch succeeds and adds no row.
  ASSERT_TRUE(upsert_entries(db, {}));
  RawDb raw(dir.path() / "state.db");
  EXPECT_EQ(raw.text("SELECT path || ':' || ifnull(remote_size, '-') || ',' || ifnull(local_mtime, '-') FROM "
                     "entries ORDER BY path"),
            "/Z/a:1,4\n/Z/b:-,6\n/Z/c:-,-\n/Z/kept:1,1");
}

TEST(StateDbRows, ClearEntriesEmptiesAndSucceedsOnEmpty) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  EXPECT_TRUE(clear_entries(db));
  ASSERT_TRUE(record_path_state(db, "/Zone"));
  ASSERT_TRUE(upsert_entry(db, {"/Zone/x", false, 1, 1, 1, 1}));
  EXPECT_TRUE(clear_entries(db));
  EXPECT_TRUE(paths_of(db).empty());
}

// SQLite lets a column of an ordinary table hold a value of another type, so a row can carry a
// type the program never writes. One such row must fail the read as a whole; skipping it would
// make a known path look unknown.
TEST(StateDbRows, StrictColumnTypesFailTheWholeRead) {
  struct Case {
    const char* update;
    const char* why;
  };
  const Case cases[] = {
      {"UPDATE entries SET remote_size = 1.5 WHERE path = '/Z/b'", "real size"},
      {"UPDATE entries SET local_mtime = '12 h' WHERE path = '/Z/b'", "text time"},
      {"UPDATE entries SET remote_mtime = x'00' WHERE path = '/Z/b'", "blob time"},
      {"UPDATE entries SET is_dir = 'yes' WHERE path = '/Z/b'", "text is_dir"},
      {"UPDATE entries SET path = CAST(x'2f5aff' AS TEXT) WHERE path = '/Z/b'", "path not UTF-8"},
      {"UPDATE entries SET path = x'2f5a2f63' WHERE path = '/Z/b'", "blob path"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_or_die(dir.path() / "state.db");
    ASSERT_TRUE(upsert_entry(db, {"/Z/a", false, 1, 2, 3, 4}));
    // Only this row is damaged; `/Z/a` stays valid, so a read that returned just the good rows
    // would be caught.
    ASSERT_TRUE(upsert_entry(db, {"/Z/b", false, 1, 2, 3, 4}));
    {
      RawDb raw(dir.path() / "state.db");
      raw.exec(c.update);
    }
    auto rows = read_entries(db);
    ASSERT_FALSE(rows) << c.why;
    EXPECT_EQ(rows.error().kind(), ErrorKind::State) << c.why;
    // Removing the row lets the next read succeed.
    RawDb raw(dir.path() / "state.db");
    // Selects by the intact row because two of the cases change the damaged row's path, and a
    // delete by `/Z/b` would miss it.
    raw.exec("DELETE FROM entries WHERE path <> '/Z/a'");
    EXPECT_TRUE(read_entries(db)) << c.why;
  }
  // Any non-zero integer is a folder.
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  {
    RawDb raw(dir.path() / "state.db");
    raw.exec("INSERT INTO entries (path, is_dir) VALUES ('/Z', 7)");
  }
  auto rows = read_entries(db);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0].is_dir);
}

// Backslashes must be escaped before `%` and `_`. For `/Z/\%` the first step gives `/Z/\\%` and
// the second `/Z/\\\%`, which matches a literal backslash and percent sign. In the other order the
// backslash added for `%` would itself be doubled, and the `%` would be a wildcard again.
TEST(StateDbForget, PatternEscapesInOrder) {
  EXPECT_EQ(forget_pattern("/Zone/a"), "/Zone/a/%");
  EXPECT_EQ(forget_pattern("/Z/100%_x"), "/Z/100\\%\\_x/%");
  EXPECT_EQ(forget_pattern("/Z/a\\b"), "/Z/a\\\\b/%");
  EXPECT_EQ(forget_pattern("/Z/\\%"), "/Z/\\\\\\%/%");
}

TEST(StateDbForget, RemovesExactlyThePathAndItsSubtree) {
  struct Case {
    std::string forget;
    std::vector<std::string> rows;
    std::vector<std::string> left;
  };
  // Each case lists the path to forget, the rows present before, and the rows that must remain.
  // Near misses matter most: `/Zone/ab` and `/Zone/a.txt` begin with `/Zone/a`, but no slash
  // follows, so they stay. The names with `%`, `_` and backslash sit beside rows that an unescaped
  // pattern would also remove.
  const Case cases[] = {
      {"/Zone/a",
       {"/Zone/a", "/Zone/a/x", "/Zone/a/x/y", "/Zone/ab", "/Zone/a.txt", "/Zone", "/Zone/b/a"},
       {"/Zone", "/Zone/a.txt", "/Zone/ab", "/Zone/b/a"}},
      // Letter case counts: a sibling that differs only in case is another folder.
      {"/Zone/a",
       {"/Zone/a", "/Zone/a/x", "/Zone/A", "/Zone/A/x", "/Zone/A/y/z"},
       {"/Zone/A", "/Zone/A/x", "/Zone/A/y/z"}},
      {"/Zone/É", {"/Zone/É/x", "/Zone/é/x"}, {"/Zone/é/x"}},
      {"/Zone/100%_x",
       {"/Zone/100%_x", "/Zone/100%_x/in", "/Zone/100abx/in", "/Zone/100%_x2/in", "/Zone/100%Zx/in"},
       {"/Zone/100%Zx/in", "/Zone/100%_x2/in", "/Zone/100abx/in"}},
      {"/Zone/a_b", {"/Zone/a_b/x", "/Zone/aXb/x"}, {"/Zone/aXb/x"}},
      {"/Zone/back\\slash",
       {"/Zone/back\\slash/x", "/Zone/back\\\\slash/x", "/Zone/backslash/x"},
       {"/Zone/back\\\\slash/x", "/Zone/backslash/x"}},
      {"/Zone/%", {"/Zone/%/x", "/Zone/abc/x"}, {"/Zone/abc/x"}},
      {"/Zone/gone", {"/Zone/other"}, {"/Zone/other"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_or_die(dir.path() / "state.db");
    for (const auto& path : c.rows) ASSERT_TRUE(upsert_entry(db, {path, false, 1, 1, 1, 1}));
    // Forgetting a path that has no rows, as in the last case, also succeeds.
    ASSERT_TRUE(forget_path(db, c.forget)) << c.forget;
    auto expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths_of(db), expected) << "forget " << c.forget;
  }
}

TEST(StateDbForget, SubtreeDeleteSearchesTheIndex) {
  TempDir dir;
  // A connection as the program opens it (the pragma is per connection).
  auto plan = [&](sqlite3* conn) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn, "EXPLAIN QUERY PLAN DELETE FROM entries WHERE path LIKE ?1 ESCAPE '\\'", -1, &stmt,
                       nullptr);
    // The planner can turn LIKE into an index range only if it knows that the pattern starts with
    // literal text. For a statement from sqlite3_prepare_v2, SQLite can plan again with the bound
    // value, so the pattern is bound before the first step. Column 3 of the result holds the
    // readable plan.
    sqlite3_bind_text(stmt, 1, "/Zone/a/%", -1, SQLITE_TRANSIENT);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    sqlite3_finalize(stmt);
    return out;
  };
  auto reopened = open_state_db(dir.path() / "state.db");
  ASSERT_TRUE(reopened);
  std::string text = plan(reopened->get());
  EXPECT_NE(text.find("USING INDEX"), std::string::npos) << text;
  // Case-folding LIKE could not use the index: every forget would scan the table.
  ASSERT_EQ(sqlite3_exec(reopened->get(), "PRAGMA case_sensitive_like = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
  text = plan(reopened->get());
  EXPECT_EQ(text.find("USING INDEX"), std::string::npos) << text;
}

TEST(StateDbHandle, NameAndCloneOutOfAppState) {
  // An unset spaceDb gives the default name; a set one is returned as it stands.
  config::Settings settings;
  EXPECT_EQ(config::state_db_name(settings), "state.db");
  settings.spaceDb = "state-x.db";
  EXPECT_EQ(config::state_db_name(settings), "state-x.db");
  settings.spaceDb = "";
  EXPECT_EQ(config::state_db_name(settings), "");

  TempDir dir;
  AppState state(config::Settings{}, std::nullopt, open_or_die(dir.path() / "one.db"));
  StateDb held = state_db_handle(state);
  ASSERT_TRUE(record_path_state(held, "/One"));

  // A space switch replaces the handle; the former holder keeps a working connection.
  *state.state_db.lock() = open_or_die(dir.path() / "two.db");
  // A count of 1 shows that the application state has let go of the old connection and that `held`
  // alone keeps it open.
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(record_path_state(held, "/One/sub"));
  EXPECT_EQ(paths_of(held), (std::vector<std::string>{"/One", "/One/sub"}));
  EXPECT_TRUE(paths_of(state_db_handle(state)).empty());

  // An empty handle answers an error rather than crashing.
  EXPECT_FALSE(read_entries(StateDb()));
}

TEST(StateDbHandle, TwoThreadsShareOneHandle) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  constexpr int kRows = 300;
  std::atomic<int> failures{0};
  auto writer = [&](char side) {
    // Each thread has its own copy of the handle, but both copies refer to the same connection.
    StateDb mine = db;
    for (int i = 0; i < kRows; ++i) {
      if (!upsert_entry(mine, {fmt::format("/Z/{}/{}", side, i), false, i, i, i, i})) ++failures;
      // Runs at i = 0, 50 and so on up to 250, so six full reads per thread mix with the writes of
      // both.
      if (i % 50 == 0 && !read_entries(mine)) ++failures;
    }
    // Removes row 1 only: `/Z/a/10` and `/Z/a/100` share its text but are not below it. Each side
    // keeps 299 of its 300 rows, 598 in total.
    if (!forget_path(mine, fmt::format("/Z/{}/1", side))) ++failures;
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(paths_of(db).size(), static_cast<std::size_t>(2 * (kRows - 1)));
}

TEST(StateDbHandle, WaitsForAnotherConnectionsLock) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "state.db");
  RawDb other(dir.path() / "state.db");
  // BEGIN IMMEDIATE takes the write lock at once, so the lock is held before the other connection
  // tries to write.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO entries (path, is_dir) VALUES ('/Other', 1)");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // The clock starts after the releasing thread does, so part of its 300 ms may already have
  // passed; hence the lower limit of 250 ms.
  auto started = std::chrono::steady_clock::now();
  auto done = upsert_entry(db, {"/Mine", true});
  auto waited = std::chrono::steady_clock::now() - started;
  // Joined before any check, since destroying a joinable std::thread ends the process.
  release.join();
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(paths_of(db), (std::vector<std::string>{"/Mine", "/Other"}));
}

} // namespace
} // namespace lodera::state
