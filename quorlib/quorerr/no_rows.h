#pragma once

// "Nothing matches": the one error value by which a lookup says that the record it was
// asked for does not exist, as opposed to failing to look (a store or read error).
//
// It is the SQL access layer's no-rows error ("sql: no rows in result set"), a single value
// compared by identity. Lookups may wrap it ("LastMessageRow failed: ..."); callers test
// with err.Is(ErrNoRows). The event rules turn only this into a verdict such as
// "Not A Member"; any other lookup failure is passed on so the event can be tried again.

#include "quorlib/quorerr/error.h"

namespace quor::quorerr {

extern const quor::Error ErrNoRows;

// True when `err` says that nothing matched (it is, or wraps, ErrNoRows).
inline bool IsNotFound(const quor::Error& err) { return err.Is(ErrNoRows); }

}  // namespace quor::quorerr
