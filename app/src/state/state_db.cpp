/*
 * Keeps one row per path in a SQLite table: a directory flag plus the remote and local size and
 * modification time. Opening yields a configured connection, which a StateDb places behind a lock
 * in shared state; the read and write functions hold that lock for their whole database work.
 * Single and batch upserts share one statement kept beside the connection, while the other queries
 * prepare theirs at each call. Failures come back as results, and a batch is written whole or not
 * at all.
 */
#include "state/state_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "core/guarded.hpp"
#include "core/strict_json.hpp"

namespace lodera::state {

const std::string_view kCreateTableSql = "CREATE TABLE IF NOT EXISTS entries (\n"
                                         "                path          TEXT PRIMARY KEY,\n"
                                         "                is_dir        INTEGER NOT NULL,\n"
                                         "                remote_size   INTEGER,\n"
                                         "                remote_mtime  INTEGER,\n"
                                         "                local_size    INTEGER,\n"
                                         "                local_mtime   INTEGER\n"
                                         "            )";

// A conflict updates the existing row in place and overwrites every column but the path, so a null
// in the new row erases an older value. The parameter numbers must match the binds in
// `run_upsert`.
const std::string_view kUpsertSql =
    "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(path) DO UPDATE SET\n"
    "                is_dir       = excluded.is_dir,\n"
    "                remote_size  = excluded.remote_size,\n"
    "                remote_mtime = excluded.remote_mtime,\n"
    "                local_size   = excluded.local_size,\n"
    "                local_mtime  = excluded.local_mtime";

namespace {

// `read_row` reads by position, so this column list and the one in kSelectOneSql must keep the
// same order.
constexpr std::string_view kSelectSql =
    "SELECT path, is_dir, remote_size, remote_mtime, local_size, local_mtime FROM entries";
constexpr std::string_view kSelectOneSql =
    "SELECT path, is_dir, remote_size, remote_mtime, local_size, local_mtime FROM entries WHERE path = ?1";
constexpr std::string_view kDeleteExactSql = "DELETE FROM entries WHERE path = ?1";
// SQLite sees a single backslash as the escape character, the one `forget_pattern` puts before
// special characters.
constexpr std::string_view kDeleteBelowSql = "DELETE FROM entries WHERE path LIKE ?1 ESCAPE '\\'";
constexpr std::string_view kClearSql = "DELETE FROM entries";

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// SQLite call there. The handle is null when sqlite3_open_v2 could not allocate one.
AppError db_error(sqlite3* db) { return AppError::state(db ? sqlite3_errmsg(db) : "out of memory"); }

// A prepared statement, finalised on every path.
class Statement {
public:
  // Finalising null does nothing, which covers a failed prepare and a moved-from statement.
  ~Statement() { sqlite3_finalize(m_stmt); }
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    Statement statement;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement.m_stmt, nullptr) != SQLITE_OK)
      return fail(db_error(db));
    return statement;
  }
  Statement(Statement&& other) noexcept : m_stmt(std::exchange(other.m_stmt, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  sqlite3_stmt* get() const { return m_stmt; }

private:
  Statement() = default;
  sqlite3_stmt* m_stmt = nullptr;
};

Result<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a caller may pass a temporary, as
  // `forget_path` does with its pattern.
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return fail(db_error(db));
  return {};
}

// An empty optional is stored as NULL and `read_optional_int` turns it back into an empty
// optional, so a missing value stays distinct from 0.
Result<void> bind_optional(sqlite3* db, sqlite3_stmt* stmt, int index, std::optional<std::int64_t> value) {
  int rc = value ? sqlite3_bind_int64(stmt, index, *value) : sqlite3_bind_null(stmt, index);
  if (rc != SQLITE_OK) return fail(db_error(db));
  return {};
}

// Runs a statement that answers no rows (or whose rows are read past) to completion.
Result<void> run_to_end(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(db_error(db));
  }
}

Result<void> exec(sqlite3* db, std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(statement.error());
  return run_to_end(db, statement->get());
}

const char* type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER: return "Integer";
  case SQLITE_FLOAT: return "Real";
  case SQLITE_TEXT: return "Text";
  case SQLITE_BLOB: return "Blob";
  default: return "Null";
  }
}

AppError column_type_error(sqlite3_stmt* stmt, int index, int type) {
  return AppError::state(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                                     sqlite3_column_name(stmt, index)));
}

// Checks the stored type first, because an INTEGER column in SQLite can still hold text and
// sqlite3_column_int64 would convert it without an error: 'abc' would read as 0.
Result<std::optional<std::int64_t>> read_optional_int(sqlite3_stmt* stmt, int index) {
  int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return fail(column_type_error(stmt, index, type));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt, index));
}

Result<EntryRow> read_row(sqlite3_stmt* stmt) {
  // Columns count from 0, so with five columns the message names index 5, the first one missing.
  if (sqlite3_column_count(stmt) < 6)
    return fail(AppError::state(fmt::format("Invalid column index: {}", sqlite3_column_count(stmt))));
  EntryRow row;
  int type = sqlite3_column_type(stmt, 0);
  if (type != SQLITE_TEXT) return fail(column_type_error(stmt, 0, type));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The text is fetched before its byte count, so the count is that of the UTF-8 form. Taking the
  // length from SQLite also keeps a path with an embedded nul whole.
  row.path.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  // SQLite stores text without checking its encoding, so the check has to happen on reading.
  if (!json::is_valid_utf8(row.path)) return fail(AppError::state("Invalid UTF-8 text in column index: 0, name: path"));
  type = sqlite3_column_type(stmt, 1);
  if (type != SQLITE_INTEGER) return fail(column_type_error(stmt, 1, type));
  row.is_dir = sqlite3_column_int64(stmt, 1) != 0;
  std::optional<std::int64_t>* values[] = {&row.remote_size, &row.remote_mtime, &row.local_size, &row.local_mtime};
  for (int i = 0; i < 4; ++i) {
    // The four values follow path and is_dir: i = 0 reads column 2, remote_size, and i = 3 reads
    // column 5, local_mtime.
    auto value = read_optional_int(stmt, i + 2);
    if (!value) return fail(value.error());
    *values[i] = *value;
  }
  return row;
}

} // namespace

// The connection and the statements prepared on it once, for the rows a pass writes
// by the thousand. Finalised before the connection closes.
struct Prepared {
  Connection connection;
  sqlite3_stmt* upsert = nullptr;
  explicit Prepared(Connection c) : connection(std::move(c)) {}
  Prepared(Prepared&& other) noexcept
      : connection(std::move(other.connection)), upsert(std::exchange(other.upsert, nullptr)) {}
  Prepared& operator=(Prepared&&) = delete;
  // The body runs before the members are destroyed, so the connection is still open here.
  ~Prepared() { sqlite3_finalize(upsert); }
  sqlite3* get() const { return connection.get(); }
};

// Puts the connection and its upsert statement behind one lock. StateDb holds this through a
// shared_ptr, so the connection closes when the last owner goes.
struct StateDb::Shared {
  explicit Shared(Connection connection) : connection(Prepared(std::move(connection)), kStateDbLockPoisoned) {}
  Guarded<Prepared> connection;
};

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep the closed pointer.
  if (this != &other) {
    sqlite3_close_v2(m_db);
    m_db = std::exchange(other.m_db, nullptr);
  }
  return *this;
}

// Closing null does nothing, so a moved-from connection can be destroyed like any other.
Connection::~Connection() { sqlite3_close_v2(m_db); }

StateDb::StateDb(Connection connection) : m_shared(std::make_shared<Shared>(std::move(connection))) {}

namespace {

// Runs fn(sqlite3*) under the connection lock.
template <class Fn>
auto with_connection(const StateDb& db, Fn&& fn) -> decltype(fn(static_cast<sqlite3*>(nullptr))) {
  // Must come before shared() is dereferenced.
  if (!db.is_open()) return fail(AppError::state("no database is open"));
  // `held` lives until fn has returned, so the lock also covers the finalising of statements local
  // to fn. Callbacks work on the raw connection, not through the public functions, which take this
  // lock themselves.
  auto held = db.shared()->connection.lock();
  return fn(held->get());
}

// Runs fn(sqlite3*, Prepared&) under the connection lock.
template <class Fn>
auto with_prepared(const StateDb& db, Fn&& fn) -> decltype(fn(static_cast<sqlite3*>(nullptr), std::declval<Prepared&>())) {
  if (!db.is_open()) return fail(AppError::state("no database is open"));
  auto held = db.shared()->connection.lock();
  return fn(held->get(), *held);
}

// Binds `row` to the upsert prepared on this connection (prepared at its first use) and
// runs it; the statement is reset for the next row on every path.
Result<void> run_upsert(sqlite3* conn, Prepared& prepared, const EntryRow& row) {
  // A failed prepare leaves the pointer null, so the next call tries again. The persistent flag
  // tells SQLite that the statement will be kept and reused.
  if (!prepared.upsert &&
      sqlite3_prepare_v3(conn, kUpsertSql.data(), static_cast<int>(kUpsertSql.size()), SQLITE_PREPARE_PERSISTENT,
                         &prepared.upsert, nullptr) != SQLITE_OK)
    return fail(db_error(conn));
  sqlite3_stmt* stmt = prepared.upsert;
  // A statement that has been stepped refuses new binds until it is reset. The destructor runs
  // after the return value is built, so `db_error` has read its message before the reset. Clearing
  // the bindings releases the copied path.
  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};
  // Ties the SQL to the six binds below: a parameter added without its bind would otherwise be
  // written as NULL.
  if (sqlite3_bind_parameter_count(stmt) != 6) return fail(AppError::state("wrong number of parameters"));
  if (auto ok = bind_text(conn, stmt, 1, row.path); !ok) return ok;
  if (sqlite3_bind_int64(stmt, 2, row.is_dir ? 1 : 0) != SQLITE_OK) return fail(db_error(conn));
  if (auto ok = bind_optional(conn, stmt, 3, row.remote_size); !ok) return ok;
  if (auto ok = bind_optional(conn, stmt, 4, row.remote_mtime); !ok) return ok;
  if (auto ok = bind_optional(conn, stmt, 5, row.local_size); !ok) return ok;
  if (auto ok = bind_optional(conn, stmt, 6, row.local_mtime); !ok) return ok;
  return run_to_end(conn, stmt);
}

} // namespace

// Creates missing parent directories and the file, then configures the connection. The busy
// timeout, the synchronous level and case-sensitive LIKE belong to the connection, not to the
// file, so they have to be set at every open.
Result<Connection> open_state_db(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(AppError::state(fmt::format("création de {} : {}", parent.string(), ec.message())));
  }
  const std::string& native = path.native();
  // SQLite takes a C string and would stop at the nul, opening a file with a shorter name.
  if (native.find('\0') != std::string::npos) return fail(AppError::state("path contains a nul byte"));
  if (!json::is_valid_utf8(native)) return fail(AppError::state("path is not valid UTF-8"));

  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so threads sharing it depend on the
  // lock in StateDb::Shared.
  int rc =
      sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(raw); // closes a half-opened connection on every failure below
  if (rc != SQLITE_OK) return fail(db_error(raw));
  sqlite3_extended_result_codes(raw, 0);
  // Set before the first statement, so that those below can wait for another connection's lock up
  // to kBusyTimeoutMs before reporting busy.
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(db_error(raw));
  // The answer (the mode now in force) is read past: a file system without WAL keeps
  // the former mode without an error.
  if (auto done = exec(raw, "PRAGMA journal_mode = 'WAL'"); !done) return fail(done.error());
  // Under WAL, NORMAL syncs at checkpoints only: a killed process loses no committed
  // row and a crash never corrupts the file; a power cut may lose the last rows, which
  // the next pass settles again (equal versions make no conflict copy). FULL would cost
  // one disk sync per finished transfer.
  if (auto done = exec(raw, "PRAGMA synchronous = NORMAL"); !done) return fail(done.error());
  // Paths are compared byte for byte everywhere else; LIKE must agree, or forgetting
  // /Zone/a would also drop the rows of a sibling /Zone/A/. It also lets the prefix
  // delete use the primary-key index.
  if (auto done = exec(raw, "PRAGMA case_sensitive_like = ON"); !done) return fail(done.error());
  if (auto done = exec(raw, kCreateTableSql); !done) return fail(done.error());
  return connection;
}

StateDb state_db_handle(AppState& state) { return state.state_db.copy(); }

// Rows come in no promised order, as the query has no ORDER BY. One malformed row fails the whole
// read; no partial list is returned.
Result<std::vector<EntryRow>> read_entries(const StateDb& db) {
  return with_connection(db, [](sqlite3* conn) -> Result<std::vector<EntryRow>> {
    auto statement = Statement::prepare(conn, kSelectSql);
    if (!statement) return fail(statement.error());
    std::vector<EntryRow> rows;
    for (;;) {
      int rc = sqlite3_step(statement->get());
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) return fail(db_error(conn));
      auto row = read_row(statement->get());
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  });
}

// A path with no row is a success holding nullopt, apart from an error. One step is enough,
// because path is the primary key.
Result<std::optional<EntryRow>> read_entry(const StateDb& db, std::string_view path) {
  return with_connection(db, [&](sqlite3* conn) -> Result<std::optional<EntryRow>> {
    auto statement = Statement::prepare(conn, kSelectOneSql);
    if (!statement) return fail(statement.error());
    if (auto ok = bind_text(conn, statement->get(), 1, path); !ok) return fail(ok.error());
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return fail(db_error(conn));
    auto row = read_row(statement->get());
    if (!row) return fail(row.error());
    return std::move(*row);
  });
}

// Outside a transaction each call commits on its own; for many rows `upsert_entries` pays for one
// commit only.
Result<void> upsert_entry(const StateDb& db, const EntryRow& row) {
  return with_prepared(db, [&](sqlite3* conn, Prepared& prepared) { return run_upsert(conn, prepared, row); });
}

Result<void> upsert_entries(const StateDb& db, std::span<const EntryRow> rows) {
  // Returns before the open check, so an empty batch succeeds even when no database is open.
  if (rows.empty()) return {};
  return with_prepared(db, [&](sqlite3* conn, Prepared& prepared) -> Result<void> {
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // in the middle of the rows.
    if (auto begun = exec(conn, "BEGIN IMMEDIATE"); !begun) return begun;
    for (const auto& row : rows) {
      // The first failing row undoes those before it. `run_upsert` has already reset its
      // statement, so none is still running when the transaction ends.
      if (auto written = run_upsert(conn, prepared, row); !written) {
        (void)exec(conn, "ROLLBACK");
        return written;
      }
    }
    if (auto committed = exec(conn, "COMMIT"); !committed) {
      // A commit that failed may leave the transaction open: nothing of it stays.
      if (!sqlite3_get_autocommit(conn)) (void)exec(conn, "ROLLBACK");
      return committed;
    }
    return {};
  });
}

// Stores the path as a directory with its four sizes and times null. On an existing row this
// erases the values it held.
Result<void> record_path_state(const StateDb& db, std::string_view path) {
  return upsert_entry(db, EntryRow{.path = std::string(path), .is_dir = true});
}

// Builds the LIKE pattern for everything below `path`, but not `path` itself. /a_b becomes
// /a\_b/%, which matches /a_b/c but neither /a_b nor /axb/c. The path is expected without a
// trailing slash, since /a/ would give /a//%. An empty path gives /%, which matches every path
// that starts with a slash.
std::string forget_pattern(std::string_view path) {
  std::string pattern;
  pattern.reserve(path.size() + 2);
  for (char c : path) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += "/%";
  return pattern;
}

// Needs two deletes, because the pattern does not match the path itself. Each commits on its own,
// so an error in the second leaves the first in force. Deleting no rows counts as success, so an
// unknown path is no error and the call can be repeated.
Result<void> forget_path(const StateDb& db, std::string_view path) {
  return with_connection(db, [&](sqlite3* conn) -> Result<void> {
    {
      auto statement = Statement::prepare(conn, kDeleteExactSql);
      if (!statement) return fail(statement.error());
      if (auto ok = bind_text(conn, statement->get(), 1, path); !ok) return ok;
      if (auto ok = run_to_end(conn, statement->get()); !ok) return ok;
    }
    auto statement = Statement::prepare(conn, kDeleteBelowSql);
    if (!statement) return fail(statement.error());
    if (auto ok = bind_text(conn, statement->get(), 1, forget_pattern(path)); !ok) return ok;
    return run_to_end(conn, statement->get());
  });
}

// Removes the rows but keeps the table, so the prepared upsert stays usable.
Result<void> clear_entries(const StateDb& db) {
  return with_connection(db, [](sqlite3* conn) { return exec(conn, kClearSql); });
}

} // namespace lodera::state
