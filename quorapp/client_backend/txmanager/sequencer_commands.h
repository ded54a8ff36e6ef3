#pragma once

// The four commands of an account's sequencer. They travel on the sequencer's input queue
// beside the row batches and notices the store hands on, as alternatives of Notification
// (notify_info.h), so that the sequencer task sees every item and every phase change in
// one order. Only the sequencer sends and reads them; it never passes them on.

namespace quor::client_backend {

// A remote request or an account opening has begun.
struct StartDivertCmd {};
// ... and has ended: what was held back is released.
struct EndDivertCmd {};
// The long poll begins to store what it received.
struct StartNotificationsCmd {};
// ... and has stored it.
struct EndNotificationsCmd {};

}  // namespace quor::client_backend
