#pragma once

// What the notification queue's items become for the front end: each notice one Change
// record, each row batch a list of Change records (convertChanges), an error item the
// reader's error.

#include "quorappglue/glue/session_registry.h"
#include "quorappglue/glue/view_records.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace quor::glue {

// The Change records of one row batch: one per notification type that received a record
// (types in the order of their first row; the front end must not rely on it), then, when
// the batch held a regular message or a channel-name row, the "message" Change last. Rows
// that cannot be converted are logged and left out; so are the own device's read markers
// and rows of kinds the front end does not get. May be empty.
std::vector<view::Change> convertChanges(const QuorGlue& glue,
                                         const client_backend::RowBatch& batch);

// The JSON the front end receives for one queue item: a Change object for a notice, an
// array of Change objects for a row batch (null when convertChanges gives none). Fails
// with the item's error for an error item, and with "Unknown notification type: %T, %s"
// (logged "WaitForNotification warn: notification type: %T") for an item that is not a
// notification.
Result<nlohmann::ordered_json> ConvertNotification(const QuorGlue& glue,
                                                   const client_backend::Notification& item);

}  // namespace quor::glue
