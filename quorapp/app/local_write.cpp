/*
 * Brings locally built events into the store once the server has answered a remote write. The
 * reply's body is parsed only for the server's hints and creation times; these are copied into the
 * local events, and the local events, not the parsed ones, are stored. The functions differ in the
 * form of reply they take and in where they stop: ConfirmBucket ends before the store, while
 * StoreAccepted and StoreBuiltEvent start at it. Parsing and the count check come before the first
 * copy, so a reply that fails them leaves the local events unchanged.
 */
#include "quorapp/app/local_write.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/seq/phases.h"
#include "quorapp/seq/sequencer.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/reader.h"

namespace quor::quorapp {

// A reply without a body gives empty bytes and no error, leaving it to the parser to judge them.
// Reading uses the body up, so call this once for a reply; closing it is left to CloseBody.
Result<Bytes> ReadResponseBody(apptypes::HTTPResponse& reply) {
  Bytes body;
  if (!reply.Body) return body;
  if (auto read = util::ReadAll(*reply.Body, body); !read) {
    return Fail(read.error().WithText("error reading response body: " + read.error().Text()));
  }
  return body;
}

namespace {

// The count check and the copy of hints and times.
Result<void> CopyConfirmed(const events::EventBucket& server, events::EventBucket& local) {
  // Events are paired by position, so the server's bucket must be in the order of the local one.
  // With 3 local events and 2 from the server it fails here, before anything is copied.
  if (server.size() != local.size()) {
    return Failf("event bucket mismatch: server size  = %d, expected size = %d",
                 static_cast<int>(server.size()), static_cast<int>(local.size()));
  }
  for (size_t i = 0; i < local.size(); ++i) {
    local[i].Header.Auxiliary.ServerHint = server[i].Header.Auxiliary.ServerHint;
    local[i].Header.Auxiliary.ServerCreationTime = server[i].Header.Auxiliary.ServerCreationTime;
  }
  return {};
}

// The store of a local bucket inside an internal phase ("StoreEventBucket failed: %s").
Result<void> StoreLocal(const dispatch::DispatcherInternal& internal,
                        const events::EventBucket& local) {
  // The phase object lives until the function returns, so it spans the whole store call, whether
  // that succeeds or fails.
  seq::InternalPhase phase(*internal.Sequencer);
  Result<void> stored = internal.Backend->StoreEventBucket(local);
  if (!stored) return Fail(stored.error().Wrap("StoreEventBucket"));
  return {};
}

// CopyConfirmed, and the store of the local bucket.
Result<void> StoreCopied(const dispatch::DispatcherInternal& internal,
                         const events::EventBucket& server, events::EventBucket& local) {
  QUOR_TRY(CopyConfirmed(server, local));
  return StoreLocal(internal, local);
}

// The whole body parsed as an event bucket bound to the store.
Result<events::EventBucket> ReadBucket(const dispatch::DispatcherInternal& internal,
                                       apptypes::HTTPResponse& reply) {
  QUOR_TRY_ASSIGN(Bytes body, ReadResponseBody(reply));
  Result<events::EventBucket> server = events::UnmarshalEventBucket(body, internal.Backend.get());
  if (!server) return Fail(server.error().Wrap("UnmarshalEventBucket"));
  return server;
}

}  // namespace

// The result of Close is dropped on purpose: it has no bearing on the outcome of the write.
void CloseBody(apptypes::HTTPResponse& reply) {
  if (reply.Body) (void)reply.Body->Close();
}

// For replies already known not to be a success: only status 400 is handed to ProcessError, and
// any other, such as 500, becomes a "not implemented" error with the reply's text.
Error NotOKReplyError(const apptypes::HTTPResponse& reply) {
  if (reply.StatusCode == 400) return quorapphttp::ProcessError(reply);
  return Error::New("not implemented " + reply.String());
}

Result<void> StoreConfirmedBucket(const dispatch::DispatcherInternal& internal,
                                  apptypes::HTTPResponse& reply, events::EventBucket& local) {
  QUOR_TRY_ASSIGN(events::EventBucket server, ReadBucket(internal, reply));
  return StoreCopied(internal, server, local);
}

// Leaves the local bucket ready but not stored, so that a caller can store it later, for instance
// through StoreAccepted.
Result<void> ConfirmBucket(const dispatch::DispatcherInternal& internal,
                           apptypes::HTTPResponse& reply, events::EventBucket& local) {
  QUOR_TRY_ASSIGN(events::EventBucket server, ReadBucket(internal, reply));
  return CopyConfirmed(server, local);
}

// Returns a bool and not an error because the server already has the events: a failed store must
// not look like a failed write. The failure is logged and passed to accepted.refusals, and false
// tells the caller that the local copy is missing.
bool StoreAccepted(const dispatch::DispatcherInternal& internal, const events::EventBucket& local,
                   const Accepted& accepted) {
  Result<void> stored = StoreLocal(internal, local);
  if (stored) return true;
  // The `%.*s` form takes an int length before the pointer, so op and what need not end in a 0
  // byte.
  quorlog::Logf("error: %.*s: %s (the server accepted %.*s %s; the long poll stores it)",
                static_cast<int>(accepted.op.size()), accepted.op.data(), stored.error().c_str(),
                static_cast<int>(accepted.what.size()), accepted.what.data(),
                util::HexLower(accepted.id).c_str());
  accepted.refusals.Refused(stored.error());
  return false;
}

Result<void> StoreConfirmedBucketOrEvent(const dispatch::DispatcherInternal& internal,
                                         apptypes::HTTPResponse& reply,
                                         events::EventBucket& local) {
  // The body can be read only once, so it is kept here and both parsers work on the same bytes.
  QUOR_TRY_ASSIGN(Bytes body, ReadResponseBody(reply));
  Result<events::EventBucket> server = events::UnmarshalEventBucket(body, internal.Backend.get());
  if (server) return StoreCopied(internal, *server, local);
  Result<events::Event> one = events::DeserializeEvent(body, internal.Backend.get());
  if (!one) {
    // Both messages are kept, since it is not known which form the server meant to send.
    return Fail(one.error().WithText("UnmarshalEventBucket and DeserializeEvent failed: " +
                                     server.error().Text() + " / " + one.error().Text()));
  }
  // Wrapping the single event in a bucket sends it through the same count check, so it is accepted
  // only when the local bucket holds exactly one event.
  events::EventBucket single;
  single.push_back(std::move(*one));
  return StoreCopied(internal, single, local);
}

Result<void> StoreConfirmedEvent(const dispatch::DispatcherInternal& internal,
                                 apptypes::HTTPResponse& reply, events::Event& local,
                                 Confirmed copy) {
  QUOR_TRY_ASSIGN(Bytes body, ReadResponseBody(reply));
  Result<events::Event> server = events::DeserializeEvent(body, internal.Backend.get());
  if (!server) return Fail(server.error().Wrap("DeserializeEvent"));
  local.Header.Auxiliary.ServerHint = server->Header.Auxiliary.ServerHint;
  // The hint is copied in either case; without kHintAndTime the local event keeps the creation
  // time it already had.
  if (copy == Confirmed::kHintAndTime) {
    local.Header.Auxiliary.ServerCreationTime = server->Header.Auxiliary.ServerCreationTime;
  }
  return StoreBuiltEvent(internal, local);
}

// Stores the event as it stands, as a bucket of one. SetProfile uses it directly, without reading
// the reply; StoreConfirmedEvent calls it after copying the server's values.
Result<void> StoreBuiltEvent(const dispatch::DispatcherInternal& internal,
                             const events::Event& local) {
  return StoreLocal(internal, {local});
}

}  // namespace quor::quorapp
