#pragma once
// The per-space state database: one SQLite file with one table, `entries`, that
// remembers for every path of the zone what both sides looked like when it was last
// settled. The reconciliation pass reads it whole once per pass and writes one row at a
// time; every statement commits on its own (no explicit transactions).
//
// `StateDb` is a shared handle: copies share one connection behind one lock, and the
// connection closes when the last copy goes, so a holder of a replaced handle keeps
// working. Every operation below takes that lock itself for exactly one operation; the
// caller holds no database lock. A holder that fails while holding it breaks it for
// good ("state db lock poisoned").
//
// Every failure is `AppError::State` carrying SQLite's own description (its message
// reads "Base d'état locale : {}").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct sqlite3;

namespace lodera {
struct AppState;
}
namespace lodera::config {
struct Settings;
}

namespace lodera::state {

inline constexpr const char* kStateDbLockPoisoned = "state db lock poisoned";
inline constexpr int kBusyTimeoutMs = 5000;

// One row, fields in column order. Absent values are SQL NULL.
struct EntryRow {
  std::string path; // the zone's "/"-separated form, beginning with the zone
  bool is_dir = false;
  std::optional<std::int64_t> remote_size;
  std::optional<std::int64_t> remote_mtime;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;

  bool operator==(const EntryRow&) const = default;
};

// An open SQLite connection (move-only). Opened in no-mutex mode: `StateDb`'s lock
// serialises every use.
class Connection {
public:
  Connection() = default;
  explicit Connection(sqlite3* db) : m_db(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return m_db; }
  explicit operator bool() const { return m_db != nullptr; }

private:
  sqlite3* m_db = nullptr;
};

// The exact texts of the table and of the write statements.
extern const std::string_view kCreateTableSql;
extern const std::string_view kUpsertSql;

// Creates the missing parent folders ("création de {} : {}"), opens the file read-write
// (created when missing) with a 5000 ms busy time-out, asks for WAL (the answer is read
// past, so a file system without WAL keeps the former mode), turns on case-sensitive
// LIKE so that prefix deletes match paths byte for byte, and creates the table when
// missing (existing rows stay). A file that is not a database fails here.
Result<Connection> open_state_db(const std::filesystem::path& path);

class StateDb {
public:
  // An empty handle: every operation on it fails with `State`. Only for records built
  // before a database is opened (tests of other parts).
  StateDb() = default;
  explicit StateDb(Connection connection);

  // True when the handle holds a connection.
  bool is_open() const { return m_shared != nullptr; }
  // How many handles share the connection (for tests of the replacement rule).
  long use_count() const { return m_shared.use_count(); }

  struct Shared;
  Shared* shared() const { return m_shared.get(); }

private:
  std::shared_ptr<Shared> m_shared;
};

// Clones the handle out of `AppState` (the `state_db` lock is held only for the clone).
StateDb state_db_handle(AppState& state);

// Every row, in SQLite's order (rely on none). Columns are read strictly by their stored
// type: `path` valid UTF-8 text, `is_dir` an integer, the four others integer or NULL.
// Any other value fails the whole read; no partial list is answered.
Result<std::vector<EntryRow>> read_entries(const StateDb& db);

// The row of exactly `path`, or none.
Result<std::optional<EntryRow>> read_entry(const StateDb& db, std::string_view path);

// Inserts the row or replaces the five other columns of the row with the same path.
Result<void> upsert_entry(const StateDb& db, const EntryRow& row);

// The rows in one transaction: all of them are written, or none.
Result<void> upsert_entries(const StateDb& db, std::span<const EntryRow> rows);

// The row of a folder: is_dir true, the four sizes and times NULL.
Result<void> record_path_state(const StateDb& db, std::string_view path);

// Deletes the row of `path` and of everything below it ("path/..."), and nothing else:
// letter case counts, and "%", "_" and "\" in the path match only themselves. The two
// deletes run under one hold; when the second fails the first stays done.
Result<void> forget_path(const StateDb& db, std::string_view path);

// The LIKE pattern that matches exactly the paths below `path` (escape character "\").
std::string forget_pattern(std::string_view path);

// Deletes every row.
Result<void> clear_entries(const StateDb& db);

} // namespace lodera::state
