#pragma once

// The shared LocalWrite path of remote requests: what every operation does with the
// server's reply once the remote request manager hands it over (any status but 500 and
// 503).

#include "quorapp/app/store_refusals.h"
#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorapp/types/http_response.h"
#include "quorlib/events/bucket.h"
#include "quorlib/quorerr/error.h"

#include <functional>
#include <string_view>

namespace quor::quorapp {

// The error of a reply other than 200: for 400 what ProcessError makes of it (the first
// "Error-Message" value, or "Server Error"); for any other status "not implemented
// HTTPResponse: (<code>) <status>: <headers>".
Error NotOKReplyError(const apptypes::HTTPResponse& reply);

// The whole reply body; a failing read gives "error reading response body: %s". Does not
// close the body.
Result<Bytes> ReadResponseBody(apptypes::HTTPResponse& reply);

// The completion of an action that carried `local` (the events the request built and
// sent): reads the whole body ("error reading response body: %s"), parses it as an event
// bucket bound to the store, unverified ("UnmarshalEventBucket failed: %s"), requires as
// many events as were sent ("event bucket mismatch: server size  = %d, expected size =
// %d"), copies each returned event's server hint and server time into the local event of
// the same place, and stores the local bucket inside an internal phase of the sequencer
// ("StoreEventBucket failed: %s"). Nothing is stored on any failure. Does not close the
// body.
Result<void> StoreConfirmedBucket(const dispatch::DispatcherInternal& internal,
                                  apptypes::HTTPResponse& reply, events::EventBucket& local);

// The steps of StoreConfirmedBucket before the store: reads the whole body, parses it as
// an event bucket, requires as many events as were sent and copies each returned event's
// server hint and server time into `local`; the same errors. Stores nothing.
Result<void> ConfirmBucket(const dispatch::DispatcherInternal& internal,
                           apptypes::HTTPResponse& reply, events::EventBucket& local);

// What the server made from a bucket it accepted: the operation's name, what it is (for
// example "message", "organisation"), its id, and where a refusal of the store is noted.
struct Accepted {
  std::string_view op;
  std::string_view what;
  BytesView id;
  StoreRefusals& refusals;
};

// Stores `local`, a bucket the server has accepted, inside an internal phase of the
// sequencer. The server's object exists whatever the store says, so a refusal ends
// nothing: it is logged ("error: <op>: StoreEventBucket failed: <cause> (the server
// accepted <what> <id in hex>; the long poll stores it)") and noted in `refusals`, and the
// long poll, which brings the device's own events until it acknowledges them, stores them
// once the store takes writes again. True when the store took the bucket.
bool StoreAccepted(const dispatch::DispatcherInternal& internal, const events::EventBucket& local,
                   const Accepted& accepted);

// StoreConfirmedBucket for "send-message", whose reply is an event bucket or one
// serialized event taken as a bucket of one; when neither parses: "UnmarshalEventBucket and
// DeserializeEvent failed: %s / %s" with both causes.
Result<void> StoreConfirmedBucketOrEvent(const dispatch::DispatcherInternal& internal,
                                         apptypes::HTTPResponse& reply,
                                         events::EventBucket& local);

// What of the server's copy of an event goes into the local one.
enum class Confirmed { kHintAndTime, kHintOnly };

// The completion of an action answered by one serialized event: reads the whole body
// ("error reading response body: %s"), parses it as one event bound to the store
// ("DeserializeEvent failed: %s"), copies its server hint (and, unless `copy` says
// otherwise, its server time) into `local` and stores `local` alone inside an internal
// phase ("StoreEventBucket failed: %s"). Nothing is stored on any failure. Does not close
// the body.
Result<void> StoreConfirmedEvent(const dispatch::DispatcherInternal& internal,
                                 apptypes::HTTPResponse& reply, events::Event& local,
                                 Confirmed copy = Confirmed::kHintAndTime);

// Stores `local` alone, as it was built (no server hint or time), inside an internal phase
// of the sequencer ("StoreEventBucket failed: %s").
Result<void> StoreBuiltEvent(const dispatch::DispatcherInternal& internal,
                             const events::Event& local);

// Closes a reply's body, if it has one; a failure to close it changes nothing.
void CloseBody(apptypes::HTTPResponse& reply);

// Closes a reply's body when it goes out of scope.
struct BodyCloser {
  apptypes::HTTPResponse& r;
  ~BodyCloser() { CloseBody(r); }
};

// The whole LocalWrite of a request: closes the body on every way out; 200 runs `ok` (the
// operation's completion step, for example StoreConfirmedBucket and then its result);
// another status gives NotOKReplyError. The result is the request's one reply.
template <class T>
Result<T> LocalWriteReply(apptypes::HTTPResponse& reply, const std::function<Result<T>()>& ok);

// Implementation.
template <class T>
Result<T> LocalWriteReply(apptypes::HTTPResponse& reply, const std::function<Result<T>()>& ok) {
  BodyCloser closer{reply};
  if (reply.StatusCode == 200) return ok();
  return Fail(NotOKReplyError(reply));
}

}  // namespace quor::quorapp
