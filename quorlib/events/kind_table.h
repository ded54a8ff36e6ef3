#pragma once

// The kind table (newEventPartMap): from kind name to the kind's parser. It is a fixed table
// built on first use and only read afterwards, so any task may read it without a lock. A
// new kind is added by one line in kind_table.cpp.

#include "quorlib/events/part.h"
#include "quorlib/util/bytes.h"

#include <string_view>
#include <vector>

namespace quor::events {

// The parser registered under `name`, or nullptr for a name not in the table.
EventPartNewFunc FindEventPartNewFunc(BytesView name);

// Every kind name in the table, in no particular order.
std::vector<std::string_view> KindNames();

}  // namespace quor::events
