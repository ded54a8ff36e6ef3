#pragma once

// A thin RAII layer over the SQLite C API, and the SQL access interfaces of the store.
//
// One Conn is one SQLite connection, opened in serialized threading mode with a private
// cache and a busy timeout of 5000 ms. Any thread may use a Conn; SQLite runs each library
// call alone, and this layer reads error texts and change counts under the connection's
// own mutex so that they belong to the call that caused them.
//
// Arguments are bound by position ("?" or "$1"). Byte strings and texts are both
// std::string in this code base, so an argument or a scan target says which it is:
// Blob(x) binds a blob (an empty one as NULL), Text(x) binds a text; Dest::Blob reads a
// blob (NULL reads as empty), Dest::Text reads a text (NULL fails the read).
//
// SQLite's failures are Errors whose text is SQLite's message and whose chain holds the
// shared value of the primary result code (SqliteCodeError), so callers can ask
// IsSqliteCode(err, SQLITE_LOCKED) without parsing texts. A single-row read that finds no
// row fails with quorerr::ErrNoRows, unchanged.
//
// A Conn keeps the statements its Query and Exec calls prepared, and hands an idle one out
// again for the same SQL text: the store runs a handful of texts very often, and preparing
// costs more than running most of them. The cached statements are reset between uses, so
// they hold no lock, transaction or bound value; SQLite prepares a statement again by
// itself when the schema changed (an attached database replaced, a table altered).
//
// sqlite3.h is kept out of this header; Conn::Raw gives the handle to code that needs it.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quor::dbutil {

// ---------------------------------------------------------------------------------------
// Arguments

// One value bound to a statement parameter. Texts and blobs are held by view: the viewed
// bytes must live until the call that binds them returns (they are copied when bound).
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  Arg(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}
  Arg(int v) : kind_(Kind::kInt), int_(v) {}
  Arg(unsigned v) : kind_(Kind::kInt), int_(v) {}
  Arg(long v) : kind_(Kind::kInt), int_(v) {}
  Arg(long long v) : kind_(Kind::kInt), int_(v) {}
  // Values at or above 2^63 are stored as their two's-complement reinterpretation.
  Arg(unsigned long v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Arg(unsigned long long v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::kReal), real_(v) {}
  // A pointer would silently bind as a boolean: texts and blobs are given with Text() and
  // Blob().
  template <class P>
  Arg(P*) = delete;

  static Arg Text(std::string_view v) { return Arg(Kind::kText, v); }
  // An empty byte string binds as NULL.
  static Arg Blob(BytesView v) { return v.empty() ? Arg(nullptr) : Arg(Kind::kBlob, v); }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Arg(Kind k, std::string_view v) : kind_(k), bytes_(v) {}
  Kind kind_;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view bytes_;
};

// Shorthands for call sites: conn.Exec(sql, {Blob(id), Text(name), 5}).
inline Arg Text(std::string_view v) { return Arg::Text(v); }
inline Arg Blob(BytesView v) { return Arg::Blob(v); }

// A list of values by view: built from a braced list (which lives until the end of the
// full expression of the call), a vector or a span the caller keeps.
template <class T>
class ListView {
 public:
  ListView() = default;
  ListView(std::initializer_list<T> list) : span_(list.begin(), list.size()) {}
  ListView(const std::vector<T>& list) : span_(list) {}
  ListView(std::span<const T> list) : span_(list) {}
  std::span<const T> span() const { return span_; }
  size_t size() const { return span_.size(); }

 private:
  std::span<const T> span_;
};

// The arguments of one statement.
using Args = ListView<Arg>;

// ---------------------------------------------------------------------------------------
// Scan targets

// Where one result column goes. The pointed-to object must outlive the Scan call.
class Dest {
 public:
  enum class Kind { kBlob, kText, kI64, kU64, kI32, kU16, kBool, kReal, kOptI64 };

  // Integer targets: NULL fails the read; a value that does not fit fails the read.
  Dest(int64_t* p) : kind_(Kind::kI64), p_(p) {}
  Dest(uint64_t* p) : kind_(Kind::kU64), p_(p) {}
  Dest(int32_t* p) : kind_(Kind::kI32), p_(p) {}
  Dest(uint16_t* p) : kind_(Kind::kU16), p_(p) {}
  Dest(bool* p) : kind_(Kind::kBool), p_(p) {}
  Dest(double* p) : kind_(Kind::kReal), p_(p) {}
  // An integer that may be NULL (as "max(rowid)" of an empty table): NULL gives nullopt.
  Dest(std::optional<int64_t>* p) : kind_(Kind::kOptI64), p_(p) {}

  // A blob (or any value, as its bytes); NULL reads as an empty byte string.
  static Dest Blob(Bytes* p) { return Dest(Kind::kBlob, p); }
  // A text (or any non-NULL value, as its text); NULL fails the read.
  static Dest Text(std::string* p) { return Dest(Kind::kText, p); }

  Kind kind() const { return kind_; }
  void* ptr() const { return p_; }

 private:
  Dest(Kind k, void* p) : kind_(k), p_(p) {}
  Kind kind_;
  void* p_;
};

// The scan targets of one read.
using Dests = ListView<Dest>;

// ---------------------------------------------------------------------------------------
// Errors

// The shared error value of an SQLite primary result code (1..255); every SQLite failure
// of this layer has it in its chain of causes.
const Error& SqliteCodeError(int primary_code);
// True when `err` came from SQLite with this primary result code (extended codes are
// reduced to their primary code).
bool IsSqliteCode(const Error& err, int primary_code);
// The primary result code of an SQLite failure, or nullopt for other errors.
std::optional<int> SqliteCode(const Error& err);

// ---------------------------------------------------------------------------------------
// Results

// What a statement changed.
struct ExecResult {
  int64_t rows_affected = 0;   // sqlite3_changes64 of the statement
  int64_t last_insert_id = 0;  // sqlite3_last_insert_rowid after the statement
};

class Conn;
class Stmt;

// A cursor over the rows of one query. Holds its statement until closed or destroyed (a
// statement of the Conn's cache goes back to it then); must not outlive its Conn (or its
// Stmt, when it came from one). Used by one thread at a time. Movable, not copyable.
class Rows {
 public:
  Rows() = default;
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Steps to the next row: true when there is one, false at the end (after which the
  // cursor is closed), an error when SQLite fails (the cursor is then closed too).
  Result<bool> Next();
  // Reads the current row's columns into `dests`, in order; fewer targets than columns
  // read the first columns only, more targets than columns fail.
  Result<void> Scan(Dests dests) const;
  // Releases the statement. Safe to call more than once.
  void Close();

  // The columns of the query. Before the first Next they are those of the statement as
  // last prepared, which a schema change since may have made stale; from the first Next on
  // they are current.
  int ColumnCount() const;
  // The column's name as the query gave it.
  std::string ColumnName(int i) const;
  // Raw access to the current row's column i.
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  // The column as bytes (blob or text); NULL gives the empty string.
  Bytes ColumnBytes(int i) const;

 private:
  friend class Conn;
  friend class Stmt;
  friend class HeldStatements;
  // What closing does with the statement.
  enum class Disposal {
    kFinalize,  // a statement of nobody else
    kReset,     // a Stmt's: reset for its next use
    kReturn,    // the Conn's cache's: reset and handed back
  };
  Rows(Conn* conn, sqlite3_stmt* stmt, Disposal disposal)
      : conn_(conn), stmt_(stmt), disposal_(disposal) {}
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Disposal disposal_ = Disposal::kFinalize;
  bool done_ = false;
};

// The result of a single-row query, read with Scan as one call.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  // Reads the first row into `dests` and closes the cursor. No row: quorerr::ErrNoRows.
  // A failed query: its error.
  Result<void> Scan(Dests dests);

 private:
  Result<Rows> rows_;
};

// ---------------------------------------------------------------------------------------
// The SQL access interfaces of the store

class Queryer {
 public:
  virtual ~Queryer() = default;
  // Runs one query; the caller steps and closes the cursor.
  virtual Result<Rows> Query(std::string_view sql, Args args = {}) = 0;
  // Runs one query for its first row.
  virtual Row QueryRow(std::string_view sql, Args args = {}) = 0;
};

class QueryExecuter : public virtual Queryer {
 public:
  // Runs one statement with arguments. Without arguments, a text of several statements is
  // run as a script (sqlite3_exec) and the result counts the last one.
  virtual Result<ExecResult> Exec(std::string_view sql, Args args = {}) = 0;
};

class QueryCloser : public virtual Queryer {
 public:
  virtual Result<void> Close() = 0;
};

class QueryExecuteStmter : public virtual QueryExecuter {
 public:
  // A prepared statement of this connection for repeated use.
  virtual Result<Stmt> Prepare(std::string_view sql) = 0;
};

// What starts read transactions as QueryClosers (the store). C++ cannot name a method
// after its class, so the interface is called QueryCloserStarter.
class QueryCloserStarter {
 public:
  virtual ~QueryCloserStarter() = default;
  virtual Result<std::unique_ptr<QueryCloser>> StartQueryCloser() = 0;
};

// ---------------------------------------------------------------------------------------
// Prepared statements

// One prepared statement. Must not outlive its Conn; one Rows at a time may be open on it.
// Movable, not copyable.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Result<ExecResult> Exec(Args args = {});
  // The cursor borrows this statement: close it before the next use of the statement.
  Result<Rows> Query(Args args = {});
  Row QueryRow(Args args = {});
  // Finalizes the statement. Safe to call more than once.
  void Close();

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Statements held for repeated use

// A few statements of a Conn's cache held by one task that runs them over and over (a write
// storing many rows): Exec finds a held statement by its text without the cache's lock,
// hash or index, binds its arguments in place, steps it to its end and resets it. A text
// not held yet is taken from the cache (or prepared) and held from then on, in place of the
// one used longest ago. The statements go back to the cache (reset, bindings cleared) on
// Release or when the holder goes. Used by one thread at a time; must not outlive its
// Conn. Not copyable or movable.
class HeldStatements {
 public:
  explicit HeldStatements(Conn& conn) : conn_(conn) {}
  ~HeldStatements() { Release(); }
  HeldStatements(const HeldStatements&) = delete;
  HeldStatements& operator=(const HeldStatements&) = delete;

  // As Conn::Exec; a text of several statements, or none, runs as Conn::Exec runs it.
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Gives every held statement back to the cache.
  void Release();

  static constexpr size_t kHeld = 4;

 private:
  struct Held {
    std::string sql;
    Rows owner;  // hands the statement back when closed
    uint64_t used = 0;
  };
  Conn& conn_;
  std::array<Held, kHeld> held_;
  uint64_t uses_ = 0;
};

// ---------------------------------------------------------------------------------------
// Connections

// One SQLite connection. Closed on destruction (statements and cursors must be gone by
// then). Not copyable or movable: cursors and statements point at it.
class Conn final : public QueryExecuteStmter {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens `path` (":memory:" for a private in-memory database) read-write, creating it when
  // missing, serialized, private cache, busy timeout 5000 ms, extension loading off. This
  // is the plain connection: no pragmas are run (see OpenQuorConnection in dbutil.h for
  // the store's connections). A new file is created with permission bits 0600.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);

  // Whose page cache a connection's database files use.
  enum class Cache {
    kPrivate,  // its own (Open's default)
    kShared,   // files (also those attached later) share one cache, and its parsed schema,
               // with every shared-cache connection of this process that has the same file
               // open; a ":memory:" main database stays private
  };
  // Open with the given cache.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, Cache cache);

  Result<Rows> Query(std::string_view sql, Args args = {}) override;
  Row QueryRow(std::string_view sql, Args args = {}) override;
  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Stmt> Prepare(std::string_view sql) override;

  // Runs a text of one or more statements without arguments (sqlite3_exec).
  Result<void> ExecScript(std::string_view sql);

  // True when no transaction is open (sqlite3_get_autocommit). After a failed statement
  // inside BEGIN ... COMMIT this tells whether SQLite has already rolled back.
  bool Autocommit() const;

  // The raw handle, for code that needs the C API directly. Owned by this Conn.
  sqlite3* Raw() const { return db_; }
  const std::string& Path() const { return path_; }

  // Idle statements kept at most; beyond, the one idle longest is finalized.
  static constexpr size_t kStatementCacheSize = 200;

 private:
  friend class Rows;
  friend class Stmt;
  friend class HeldStatements;
  class StmtCache;
  Conn(sqlite3* db, std::string path);
  Result<sqlite3_stmt*> PrepareOne(std::string_view sql, std::string_view* tail);
  // The one statement of `sql`, idle from the cache or newly prepared, held by a cursor that
  // returns it to the cache. `*script` is set (and no statement given) when `sql` holds more
  // than one statement; an empty text gives a cursor without statement.
  Result<Rows> cachedStatement(std::string_view sql, bool* script);
  sqlite3* db_;
  std::string path_;
  std::unique_ptr<StmtCache> cache_;
};

// Installs SQLite's global error-log hook (every entry becomes a process log line
// "SQLITE: <code> <message>") and initialises the library. Idempotent and thread-safe;
// Conn::Open calls it, so the hook is in place before any connection of ours opens.
void InitSqlite();

}  // namespace quor::dbutil
