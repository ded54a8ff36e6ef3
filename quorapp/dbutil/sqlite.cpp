#include "quorapp/dbutil/sqlite.h"

#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quor::dbutil {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Holds a connection's own mutex (recursive in serialized mode) for a scope, so that an
// error text or a change count is read before another thread's call can replace it.
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : mu_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mu_); }
  ~DbLock() { sqlite3_mutex_leave(mu_); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

// The error of a failed call; the caller holds the connection's mutex.
Error ErrorFrom(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteCodeError(rc).WithText(msg != nullptr ? msg : sqlite3_errstr(rc));
}

void LogHook(void*, int code, const char* msg) {
  quorlog::Logf("SQLITE: %d %s", code, msg != nullptr ? msg : "");
}

// Binds `args` to `stmt`. With `copy` false SQLite reads the texts and blobs in place: for a
// statement that is stepped and reset (its bindings cleared) while `args` still live.
Result<void> BindAll(sqlite3_stmt* stmt, Args args, bool copy = true) {
  sqlite3_destructor_type keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return Failf("sql: expected %d arguments, got %zu", want, args.size());
  }
  int i = 1;
  for (const Arg& a : args.span()) {
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i, a.int_value());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(stmt, i, a.real_value());
        break;
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i, a.bytes().data(), a.bytes().size(), keep, SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, i, a.bytes().data(), a.bytes().size(), keep);
        break;
    }
    if (rc != SQLITE_OK) {
      sqlite3* db = sqlite3_db_handle(stmt);
      DbLock lock(db);
      return Fail(ErrorFrom(db, rc).Wrap(Sprintf("binding argument %d", i)));
    }
    ++i;
  }
  return Ok();
}

// Steps `stmt` to its end (rows of e.g. a PRAGMA are skipped) and reports what changed.
// When the statement fails inside a transaction and SQLite has rolled that transaction
// back, the error says so: the caller's later statements would otherwise run in
// autocommit mode unnoticed.
Result<ExecResult> StepToEnd(sqlite3* db, sqlite3_stmt* stmt) {
  DbLock lock(db);
  bool in_tx = sqlite3_get_autocommit(db) == 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = ErrorFrom(db, rc);
    if (in_tx && sqlite3_get_autocommit(db) != 0) {
      err = err.WithText(err.Text() + " (the transaction was rolled back)");
    }
    return Fail(err);
  }
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// True when `s` holds nothing but blanks, comments and semicolons: no further statement.
bool OnlyWhitespace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string ColumnLabel(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_column_name(stmt, i);
  return name != nullptr ? name : "";
}

Error ScanError(sqlite3_stmt* stmt, int i, const char* what) {
  return Error::New(Sprintf("sql: Scan error on column index %d, name \"%s\": %s", i,
                            ColumnLabel(stmt, i).c_str(), what));
}

// `type` is the column's sqlite3_column_type.
template <class T>
Result<void> ScanInt(sqlite3_stmt* stmt, int i, int type, T* out) {
  if (type == SQLITE_NULL)
    return Fail(ScanError(stmt, i, "converting NULL to an integer is unsupported"));
  if (type != SQLITE_INTEGER) return Fail(ScanError(stmt, i, "the value is not an integer"));
  int64_t v = sqlite3_column_int64(stmt, i);
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (v < 0) return Fail(ScanError(stmt, i, "value out of range"));
  } else if constexpr (!std::is_same_v<T, int64_t>) {
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return Fail(ScanError(stmt, i, "value out of range"));
    }
  }
  *out = static_cast<T>(v);
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

const Error& SqliteCodeError(int primary_code) {
  static const std::vector<Error> kErrors = [] {
    std::vector<Error> errs;
    errs.reserve(256);
    for (int i = 0; i < 256; ++i) errs.push_back(Error::New(sqlite3_errstr(i)));
    return errs;
  }();
  return kErrors[primary_code & 0xff];
}

bool IsSqliteCode(const Error& err, int primary_code) {
  return err.Is(SqliteCodeError(primary_code));
}

std::optional<int> SqliteCode(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    for (int code = 0; code < 256; ++code) {
      if (*e == SqliteCodeError(code)) return code;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Library set-up

void InitSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must precede sqlite3_initialize; it fails only when the library was already
    // initialised by code outside this layer, in which case the hook is missing.
    if (sqlite3_config(SQLITE_CONFIG_LOG, LogHook, nullptr) != SQLITE_OK) {
      quorlog::Log("warning: SQLite was initialised before its error log could be hooked");
    }
    // Statement journals stay in memory. Each holds the pages one statement of a larger
    // write changed, and is emptied when the statement ends; but once one has spilled to a
    // temporary file (a full-text index flush changes many pages at once), every later
    // statement of that write writes its pages to the file: several writes per stored
    // message for the rest of a large batch.
    if (sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1) != SQLITE_OK) {
      quorlog::Log(
          "warning: SQLite was initialised before its statement journals could be kept in "
          "memory");
    }
    sqlite3_initialize();
  });
}

// ---------------------------------------------------------------------------------------
// The statement cache

// Idle statements by SQL text, most recently returned first, and the statements handed out
// with their texts. Its mutex is a leaf lock: no SQLite call is made while it is held, since
// cursors return statements while holding the connection's mutex.
//
// A statement's entry and its index node are made once, when it is first handed out, and
// then only move between the idle and the busy list (splice) and in and out of the index
// (node handles): taking and giving back a statement allocates nothing and hashes its text
// once each.
class Conn::StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() {
    for (auto& entry : idle_) sqlite3_finalize(entry.stmt);
  }

  // An idle statement of `sql`, now handed out; null when there is none.
  sqlite3_stmt* Take(std::string_view sql) {
    std::lock_guard lock(mu_);
    auto found = byText_.find(sql);
    if (found == byText_.end()) return nullptr;
    auto node = byText_.extract(found);
    auto entry = node.mapped();
    busyEntries_.splice(busyEntries_.end(), idle_, entry);
    busy_.push_back(Busy{entry->stmt, entry, std::move(node)});
    return entry->stmt;
  }

  // Records a newly prepared statement of `sql` as handed out.
  void Adopt(sqlite3_stmt* stmt, std::string sql) {
    std::lock_guard lock(mu_);
    busyEntries_.push_back(Entry{std::move(sql), stmt});
    busy_.push_back(Busy{stmt, std::prev(busyEntries_.end()), {}});
  }

  // Takes back a handed-out statement, already reset, and finalizes what no longer fits.
  void Give(sqlite3_stmt* stmt) {
    std::vector<sqlite3_stmt*> evicted;
    {
      std::lock_guard lock(mu_);
      // Few statements are out at once, and the one given back is mostly the last taken.
      auto out = std::find_if(busy_.rbegin(), busy_.rend(),
                              [stmt](const Busy& b) { return b.stmt == stmt; });
      if (out == busy_.rend()) {
        evicted.push_back(stmt);
      } else {
        auto entry = out->entry;
        idle_.splice(idle_.begin(), busyEntries_, entry);
        if (out->node.empty()) {
          byText_.emplace(std::string_view(entry->sql), entry);
        } else {
          byText_.insert(std::move(out->node));
        }
        if (out != busy_.rbegin()) std::swap(*out, busy_.back());
        busy_.pop_back();
        while (idle_.size() > kStatementCacheSize) {
          auto last = std::prev(idle_.end());
          auto [first, end] = byText_.equal_range(last->sql);
          for (auto it = first; it != end; ++it) {
            if (it->second == last) {
              byText_.erase(it);
              break;
            }
          }
          evicted.push_back(last->stmt);
          idle_.pop_back();
        }
      }
    }
    for (sqlite3_stmt* old : evicted) sqlite3_finalize(old);
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  using EntryList = std::list<Entry>;
  using TextIndex = std::unordered_multimap<std::string_view, EntryList::iterator>;
  // A handed-out statement: its entry (in busyEntries_) and, when it was idle before, its
  // index node, to go back into the index as it is.
  struct Busy {
    sqlite3_stmt* stmt;
    EntryList::iterator entry;
    TextIndex::node_type node;
  };
  std::mutex mu_;
  EntryList idle_;
  EntryList busyEntries_;
  TextIndex byText_;  // views into the entries' texts; idle entries only
  std::vector<Busy> busy_;
};

// ---------------------------------------------------------------------------------------
// Conn

Conn::Conn(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<StmtCache>()) {}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  return Open(path, Cache::kPrivate);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Cache cache) {
  InitSqlite();
  bool in_memory = path == ":memory:" || path.empty();
  if (!in_memory) {
    // Create a missing file ourselves so that it (and, after it, SQLite's log files, which
    // copy its mode) is readable by the owner only.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Failf("unable to open database file %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
              (cache == Cache::kShared ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err =
        SqliteCodeError(rc).WithText(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<Conn>(new Conn(db, path));
}

Conn::~Conn() {
  cache_.reset();  // finalizes the idle statements first
  sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Conn::PrepareOne(std::string_view sql, std::string_view* tail) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Fail("sql: statement too long");
  DbLock lock(db_);
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &end);
  if (rc != SQLITE_OK) return Fail(ErrorFrom(db_, rc));
  if (tail != nullptr) *tail = sql.substr(static_cast<size_t>(end - sql.data()));
  return stmt;
}

Result<Rows> Conn::cachedStatement(std::string_view sql, bool* script) {
  *script = false;
  if (sqlite3_stmt* stmt = cache_->Take(sql)) return Rows(this, stmt, Rows::Disposal::kReturn);
  std::string_view tail;
  QUOR_TRY_ASSIGN(sqlite3_stmt * stmt, PrepareOne(sql, &tail));
  if (stmt == nullptr) return Rows();
  if (!OnlyWhitespace(tail)) {
    sqlite3_finalize(stmt);
    *script = true;
    return Rows();
  }
  cache_->Adopt(stmt, std::string(sql));
  return Rows(this, stmt, Rows::Disposal::kReturn);
}

Result<Rows> Conn::Query(std::string_view sql, Args args) {
  bool script = false;
  QUOR_TRY_ASSIGN(Rows rows, cachedStatement(sql, &script));
  if (script) return Fail("sql: a query must be a single statement");
  if (rows.stmt_ == nullptr) return Fail("sql: empty query");
  QUOR_TRY(BindAll(rows.stmt_, args));
  return rows;
}

Row Conn::QueryRow(std::string_view sql, Args args) { return Row(Query(sql, args)); }

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  bool script = false;
  // The cursor hands the statement back on every way out.
  QUOR_TRY_ASSIGN(Rows owner, cachedStatement(sql, &script));
  if (script) {
    // A script: later statements may name what earlier ones create, so they cannot be
    // prepared ahead; SQLite runs the whole text.
    if (args.size() != 0) return Fail("sql: arguments given to a text of several statements");
    DbLock lock(db_);
    QUOR_TRY(ExecScript(sql));
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }
  if (owner.stmt_ == nullptr) return ExecResult{};
  // The statement is stepped to its end and handed back (reset, bindings cleared) before
  // this returns, while the arguments still live: no copies of them.
  QUOR_TRY(BindAll(owner.stmt_, args, /*copy=*/false));
  return StepToEnd(db_, owner.stmt_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  std::string_view tail;
  QUOR_TRY_ASSIGN(sqlite3_stmt * stmt, PrepareOne(sql, &tail));
  if (stmt == nullptr) return Fail("sql: empty statement");
  Stmt s(this, stmt);
  if (!OnlyWhitespace(tail)) return Fail("sql: a prepared statement must be a single statement");
  return s;
}

Result<void> Conn::ExecScript(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a NUL-terminated text
  DbLock lock(db_);
  bool in_tx = sqlite3_get_autocommit(db_) == 0;
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string what = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    if (in_tx && sqlite3_get_autocommit(db_) != 0) what += " (the transaction was rolled back)";
    return Fail(SqliteCodeError(rc).WithText(std::move(what)));
  }
  return Ok();
}

bool Conn::Autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---------------------------------------------------------------------------------------
// HeldStatements

Result<ExecResult> HeldStatements::Exec(std::string_view sql, Args args) {
  Held* slot = nullptr;
  for (Held& h : held_) {
    if (h.owner.stmt_ != nullptr && h.sql.size() == sql.size() && h.sql == sql) {
      slot = &h;
      break;
    }
  }
  if (slot == nullptr) {
    bool script = false;
    QUOR_TRY_ASSIGN(Rows owner, conn_.cachedStatement(sql, &script));
    if (script || owner.stmt_ == nullptr) {
      owner.Close();
      return conn_.Exec(sql, args);
    }
    slot = &held_[0];
    for (Held& h : held_) {
      if (h.used < slot->used) slot = &h;
    }
    slot->owner = std::move(owner);  // gives the statement held before back
    slot->sql.assign(sql);
  }
  slot->used = ++uses_;
  sqlite3_stmt* stmt = slot->owner.stmt_;
  // Every parameter is bound anew before each step, so the arguments of the last run, which
  // SQLite read in place, are never read again after they are gone.
  auto bound = BindAll(stmt, args, /*copy=*/false);
  auto result = bound ? StepToEnd(conn_.db_, stmt) : Result<ExecResult>(Fail(bound.error()));
  sqlite3_reset(stmt);
  return result;
}

void HeldStatements::Release() {
  for (Held& h : held_) {
    h.owner.Close();
    h.used = 0;
  }
}

// ---------------------------------------------------------------------------------------
// Rows

Rows::~Rows() { Close(); }

Rows::Rows(Rows&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), disposal_(other.disposal_), done_(other.done_) {
  other.stmt_ = nullptr;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    disposal_ = other.disposal_;
    done_ = other.done_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Rows::Close() {
  if (stmt_ == nullptr) return;
  switch (disposal_) {
    case Disposal::kFinalize:
      sqlite3_finalize(stmt_);
      break;
    case Disposal::kReset:
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      break;
    case Disposal::kReturn:
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      conn_->cache_->Give(stmt_);
      break;
  }
  stmt_ = nullptr;
}

Result<bool> Rows::Next() {
  if (stmt_ == nullptr) return false;
  sqlite3* db = conn_->db_;
  int rc;
  {
    DbLock lock(db);
    rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      Error err = ErrorFrom(db, rc);
      Close();
      return Fail(err);
    }
  }
  done_ = true;
  Close();
  return false;
}

Result<void> Rows::Scan(Dests dests) const {
  if (stmt_ == nullptr) return Fail("sql: Rows are closed");
  int n = sqlite3_data_count(stmt_);
  if (n == 0) return Fail("sql: Scan called without calling Next");
  if (static_cast<int>(dests.size()) > n) {
    return Failf("sql: expected at most %d destination arguments in Scan, got %zu", n,
                 dests.size());
  }
  // The connection's mutex (recursive) held once for the whole row rather than taken by
  // every column call.
  DbLock lock(sqlite3_db_handle(stmt_));
  int i = 0;
  for (const Dest& d : dests.span()) {
    int type = sqlite3_column_type(stmt_, i);
    switch (d.kind()) {
      case Dest::Kind::kBlob:
      case Dest::Kind::kText: {
        auto* out = static_cast<std::string*>(d.ptr());
        if (type == SQLITE_NULL) {
          if (d.kind() == Dest::Kind::kText) {
            return Fail(ScanError(stmt_, i, "converting NULL to string is unsupported"));
          }
          out->clear();
          break;
        }
        const void* p = type == SQLITE_BLOB
                            ? sqlite3_column_blob(stmt_, i)
                            : static_cast<const void*>(sqlite3_column_text(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        out->assign(static_cast<const char*>(p), static_cast<size_t>(len));
        break;
      }
      case Dest::Kind::kI64:
        QUOR_TRY(ScanInt(stmt_, i, type, static_cast<int64_t*>(d.ptr())));
        break;
      case Dest::Kind::kU64:
        QUOR_TRY(ScanInt(stmt_, i, type, static_cast<uint64_t*>(d.ptr())));
        break;
      case Dest::Kind::kI32:
        QUOR_TRY(ScanInt(stmt_, i, type, static_cast<int32_t*>(d.ptr())));
        break;
      case Dest::Kind::kU16:
        QUOR_TRY(ScanInt(stmt_, i, type, static_cast<uint16_t*>(d.ptr())));
        break;
      case Dest::Kind::kBool: {
        int64_t v = 0;
        QUOR_TRY(ScanInt(stmt_, i, type, &v));
        if (v != 0 && v != 1) return Fail(ScanError(stmt_, i, "not a boolean"));
        *static_cast<bool*>(d.ptr()) = v == 1;
        break;
      }
      case Dest::Kind::kReal:
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
          return Fail(ScanError(stmt_, i, "the value is not a number"));
        }
        *static_cast<double*>(d.ptr()) = sqlite3_column_double(stmt_, i);
        break;
      case Dest::Kind::kOptI64: {
        auto* out = static_cast<std::optional<int64_t>*>(d.ptr());
        if (type == SQLITE_NULL) {
          out->reset();
          break;
        }
        int64_t v = 0;
        QUOR_TRY(ScanInt(stmt_, i, type, &v));
        *out = v;
        break;
      }
    }
    ++i;
  }
  return Ok();
}

int Rows::ColumnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }
std::string Rows::ColumnName(int i) const { return stmt_ != nullptr ? ColumnLabel(stmt_, i) : ""; }
bool Rows::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Rows::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
Bytes Rows::ColumnBytes(int i) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return Bytes();
  const void* p = sqlite3_column_blob(stmt_, i);
  int len = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? Bytes(static_cast<const char*>(p), static_cast<size_t>(len)) : Bytes();
}

// ---------------------------------------------------------------------------------------
// Row

Result<void> Row::Scan(Dests dests) {
  if (!rows_) return Fail(rows_.error());
  Rows& rows = *rows_;
  QUOR_TRY_ASSIGN(bool has, rows.Next());
  if (!has) return Fail(quorerr::ErrNoRows);
  Result<void> r = rows.Scan(dests);
  rows.Close();
  return r;
}

// ---------------------------------------------------------------------------------------
// Stmt

Stmt::~Stmt() { Close(); }

Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Stmt::Close() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Result<ExecResult> Stmt::Exec(Args args) {
  if (stmt_ == nullptr) return Fail("sql: statement is closed");
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  Rows resetter(conn_, stmt_, Rows::Disposal::kReset);  // resets the statement on every way out
  QUOR_TRY(BindAll(stmt_, args));
  return StepToEnd(conn_->db_, stmt_);
}

Result<Rows> Stmt::Query(Args args) {
  if (stmt_ == nullptr) return Fail("sql: statement is closed");
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  Rows rows(conn_, stmt_, Rows::Disposal::kReset);
  QUOR_TRY(BindAll(stmt_, args));
  return rows;
}

Row Stmt::QueryRow(Args args) { return Row(Query(args)); }

}  // namespace quor::dbutil
