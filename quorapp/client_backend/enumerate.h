#pragma once

// Rows: a lazy enumeration of one row type's table, plain or keeping the last-stored row of
// each group.
//
// Made by ClientBackend::EnumerateRows and owned by its caller. Its first step opens a read
// transaction of the store (for the channel database that the row's table names, else the
// account database) and runs the select; each step fills the caller's row, sets its store
// and puts it into the row cache. While it is open its task holds a read of the store, so
// the task must close it before it opens another read of the same store. Used by one task.

#include "quorapp/client_backend/row_args.h"
#include "quorapp/client_backend/rows/row.h"
#include "quorapp/client_backend/txmanager/tx_handles.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"

#include <memory>
#include <optional>
#include <string>

namespace quor::client_backend {

class ClientBackend;

class Rows {
 public:
  // `store` must outlive the enumeration.
  Rows(ClientBackend& store, std::string where, std::string group, ArgList args)
      : store_(store), where_(std::move(where)), group_(std::move(group)), args_(std::move(args)) {}
  // Closes what is open.
  ~Rows() { Close(); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Fills `row` with the next record: true, or false at the end (the enumeration is then
  // closed). The first call opens the read and runs "select <row's columns> from <table>
  // <where>"; its failure is returned and the enumeration stays unopened. A failing step or
  // scan closes the enumeration and is returned. Every row given must be of one type.
  Result<bool> Next(const std::shared_ptr<Row>& row);
  // The same over "select max(rowid), * from <table> <where> group by <group>": each record
  // is the last-stored row of its group. The table's columns must be the row's columns in
  // order.
  Result<bool> GroupedNext(const std::shared_ptr<Row>& row);
  // Closes the cursor and then the read, ignoring errors. A second call does nothing; a
  // step after Close (or after the end) answers false.
  void Close();

 private:
  Result<bool> step(const std::shared_ptr<Row>& row, bool grouped);
  Result<void> open(Row& row, bool grouped);

  ClientBackend& store_;
  std::string where_;
  std::string group_;
  ArgList args_;
  std::unique_ptr<ReadTx> tx_;
  std::optional<dbutil::Rows> cursor_;
  bool finished_ = false;  // closed, or at its end
};

}  // namespace quor::client_backend
