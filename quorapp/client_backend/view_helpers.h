#pragma once

// Small helpers of the record views and channel state queries: the row of a reader as its
// type, and the single row of an enumeration that ends in "limit 1". Private to the store.

#include "quorapp/client_backend/rows/row.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/no_rows.h"

#include <memory>
#include <vector>

namespace quor::client_backend {

// The reader's row as type T; the reader's error unchanged.
template <class T>
Result<std::shared_ptr<T>> RowAs(Result<std::shared_ptr<Row>> row) {
  if (!row) return Fail(row.error());
  auto typed = std::dynamic_pointer_cast<T>(std::move(*row));
  if (!typed) return Fail("reader returned a row of another type");
  return typed;
}

// "Wrong number or rows: %d"; for 0 it wraps the no-rows error.
inline std::unexpected<Error> WrongNumberOfRows(size_t n) {
  std::string text = Sprintf("Wrong number or rows: %zu", n);
  if (n == 0) return Fail(quorerr::ErrNoRows.WithText(text));
  return Fail(text);
}

// The one row of an enumeration, as type T; "Wrong number or rows: %v" for any other
// count, wrapping ErrNoRows when there is none (nothing matches). The enumeration's error
// unchanged.
template <class T>
Result<std::shared_ptr<T>> OneRowAs(Result<std::vector<std::shared_ptr<Row>>> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->size() != 1) return WrongNumberOfRows(rows->size());
  return RowAs<T>(Result<std::shared_ptr<Row>>(rows->front()));
}

}  // namespace quor::client_backend
