// The state database at the sizes a large family vault reaches: single-row upserts (each
// its own commit), a full read, and subtree forgets in a 100,000-row table, with
// case-sensitive LIKE (as the program opens it) and without, to show the index at work.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "state/state_db.hpp"
#include "temp_dir.hpp"

namespace {

using namespace lodera::state;
using lodera::testing::TempDir;

StateDb open_db(const std::filesystem::path& path, bool case_sensitive = true) {
  auto connection = open_state_db(path);
  if (!connection) std::abort();
  if (!case_sensitive) sqlite3_exec(connection->get(), "PRAGMA case_sensitive_like = OFF", nullptr, nullptr, nullptr);
  return StateDb(std::move(*connection));
}

// Fills the table in one transaction through a side connection (setup only).
void fill(const std::filesystem::path& path, int folders, int files_per_folder) {
  // The entries table must exist already: callers run open_db on the same path first, as nothing
  // here creates it.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO entries VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &stmt, nullptr);
  auto insert = [&](const std::string& p, bool dir) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Bindings survive sqlite3_reset, while p may be
    // a temporary that dies after the call.
    sqlite3_bind_text(stmt, 1, p.c_str(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, dir);
    // Folders get null in the last four columns; files get 1700000003 to 1700000006.
    for (int i = 3; i <= 6; ++i) dir ? sqlite3_bind_null(stmt, i) : sqlite3_bind_int64(stmt, i, 1700000000 + i);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  };
  for (int f = 0; f < folders; ++f) {
    std::string folder = fmt::format("/Maison/dossier-{:04}", f);
    insert(folder, true);
    // One less than files_per_folder because the folder's own row counts too: 1000 folders of 100
    // make exactly 100,000 rows.
    for (int i = 0; i < files_per_folder - 1; ++i) insert(fmt::format("{}/fichier-{:03}.pdf", folder, i), false);
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_UpsertOneRowAtATime(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    // A fresh database for each iteration, with distinct paths below, so every upsert inserts and
    // none replaces a row.
    auto db = open_db(dir.path() / "state.db");
    state.ResumeTiming();
    for (int i = 0; i < rows; ++i)
      if (!upsert_entry(db, {fmt::format("/Maison/f-{:05}.pdf", i), false, i, 1700000000, i, 1700000000}))
        state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_UpsertOneRowAtATime)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadEntries(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TempDir dir;
  auto path = dir.path() / "state.db";
  auto db = open_db(path);
  // rows has to be a multiple of 100 for the count check in the loop to hold. The rows are
  // committed through a second connection before db reads them.
  fill(path, rows / 100, 100);
  for (auto _ : state) {
    auto read = read_entries(db);
    if (!read || read->size() != static_cast<std::size_t>(rows)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ReadEntries)->Arg(100000)->Unit(benchmark::kMillisecond);

// Forgets 1,000 folders of 100 rows each in a 100,000-row table.
void forget_folders(benchmark::State& state, bool case_sensitive) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto path = dir.path() / "state.db";
    auto db = open_db(path, case_sensitive);
    // Refilled for each iteration, untimed, because the loop below uses the folders up.
    fill(path, 1000, 100);
    state.ResumeTiming();
    // The path format must match the one in fill, or the calls would find nothing to forget.
    for (int f = 0; f < 1000; ++f)
      if (!forget_path(db, fmt::format("/Maison/dossier-{:04}", f))) state.SkipWithError("forget failed");
  }
  // Items are folders forgotten, not rows.
  state.SetItemsProcessed(state.iterations() * 1000);
}
// SQLite can turn a LIKE prefix into an index range only if the index's collation agrees with
// LIKE's case rule; a default binary index therefore serves the case-sensitive form but not the
// folding one.
void BM_Forget1000Folders_CaseSensitiveLike(benchmark::State& state) { forget_folders(state, true); }
void BM_Forget1000Folders_FoldingLike(benchmark::State& state) { forget_folders(state, false); }
BENCHMARK(BM_Forget1000Folders_CaseSensitiveLike)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Forget1000Folders_FoldingLike)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
