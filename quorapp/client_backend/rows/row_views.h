#pragma once

// What the record views of the rows (events/views.h) share. A view operation that is a
// lookup by hash goes through the row's store as the event rules see it
// (RowStore::AsBackend); the others call the store-side operation of the same name
// (RowStore), whose row result is returned as the view. A row without a store answers
// every operation with an error. Private to the rows.

#include "quorapp/client_backend/rows/row.h"
#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"

#include <memory>

namespace quor::client_backend {

// The store of a row; for a row without one, a store whose every operation fails with
// "row has no store" and whose AsBackend is events::NullBackend().
RowStore& StoreOf(const RowInternals& internals);
// The store of a row as the event rules see it (StoreOf(internals).AsBackend()).
events::Backend& BackendOf(const RowInternals& internals);

// The hash of an account as a view: an account row's id in place, else the view's
// GetHash() kept in `spare` (the member lookups of every message ask it).
BytesView AccountHashOf(const events::Account& account, Bytes& spare);

// A row result as its view, the error unchanged.
template <class View, class T>
events::ViewResult<View> AsView(Result<std::shared_ptr<T>> row) {
  if (!row) return Fail(row.error());
  return std::shared_ptr<View>(std::move(*row));
}

}  // namespace quor::client_backend
