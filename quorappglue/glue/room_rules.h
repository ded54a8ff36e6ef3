#pragma once

// Who makes room on the HTTP server, in one place. The server serves a bounded number of
// connections (ServerLimits::max_connections) and holds a bounded number of request body
// bytes (ServerLimits::body_budget). When a new connection finds every slot taken, or a
// part of a body finds the budget taken, a connection being served is closed to make room.
// These rules choose it; the server (http_server.cpp) gathers what they look at and does
// what they decide.
//
// 1. Nothing is spared before the token. A connection whose request or websocket has shown
//    the process token (HttpRequest::token_shown, HttpHandler::PeekToken,
//    WebsocketConn::TokenShown) is never closed for room, until its request's reply has
//    been sent (within the reply's time limits; a websocket: until it ends). Every other
//    connection may be closed, whatever it does: read a request, wait for a handler that
//    has it whole, write a reply, or wait for its next request.
//    A connection whose last request showed the token is kept after its reply: while it
//    waits for its next request (up to the idle time-out), and while that request has not
//    yet told whether it shows the token (up to the head's time limit and the first bytes
//    of its body). It may be closed again once its next request turns out not to show the
//    token: its first bytes, as HttpHandler::PeekToken sees them, do not, or it has arrived
//    whole without it. The front end calls over a kept-alive connection, and a connection
//    it has to open anew under a flood of connects waits for the system's retries (seconds),
//    where its kept one answers at once. This locks no one out: only the front end has the
//    token, so only its own connections are kept, as many as it keeps alive, each until it
//    lets it idle or sends a request without the token.
// 2. A request that has come is answered or refused, never dropped unseen. A connection
//    waiting for a request is passed over once the system has received bytes of its next
//    request, whether its task has taken them or not: its task then reads them, and the
//    request shows the token or may be closed like any other (it is no longer waiting).
// 3. For a new connection: the connection that has gone longest without progress (no byte
//    read and none written) is closed. One that makes progress while the server decides is
//    passed over for one that does not; when all of them do, the one that had gone longest
//    without progress is closed all the same (the machine is too loaded to decide between
//    their reads), rather than the new connection refused.
//    A connection accepted less than the grace ago (ServerLimits::new_connection_grace,
//    1 s) is tried only after every older one, and is passed over while an older one was
//    passed over for moving (that one is then closed all the same): peers that keep moving
//    bytes without the token would otherwise always look busier than a client whose call
//    has not arrived yet, or whose task the machine keeps from running. Among those within
//    the grace, the one accepted first is closed, whatever it does: the newest connection
//    stays until every other one that could make room has made it, one for each
//    connection come after it, the most any rule can give it against a peer that opens
//    connections as fast as it can.
// 4. For body bytes: a connection that holds more of the budget than the body asking is
//    closed, whatever its progress: the one that holds most of it first, then the one that
//    has gone longest without progress. A request with a small body thus always has its
//    bytes while bodies that have not shown the token hold the budget, and a large body
//    never closes a small one. A body that has shown the token closes any that has not
//    and holds some of the budget, whatever either holds (the one that holds most first):
//    a call of the front end of any size up to the body limit has its bytes while
//    bodies without the token hold the budget. One connection is closed for each part
//    that finds no room when its turn to choose comes: parts that found the budget taken
//    while room was made for another take the room made first. A body whose task moves it
//    on while it is chosen (it becomes whole, its reply goes) is looked at again as it is
//    then, and a part for which none could be closed takes the room that bodies ending
//    meanwhile gave back, before it is refused.
// 5. A connection closed for room has the stop of its request requested (HttpRequest::stop):
//    its handler gives up within the time it takes to notice. Its body bytes come back to
//    the budget at once. A request that had arrived whole, and whose handler had not shown
//    the token, is not answered: its connection is reset, so that its client sends it again
//    (the call has not run; a call runs only once it has shown the token). Every connection
//    closed for room is reset, whatever it was doing, and gets no reply: a peer still
//    sending learns it at once rather than waiting on a shut window.
//
// The front end sends the token as the first member of its calls, and the server shows the
// first bytes of each body to its handler while the body arrives (HttpHandler::PeekToken):
// a call of the front end is spared from its first read on, however large. While its task
// has not yet taken its bytes (a loaded machine), rule 2 keeps it; before its bytes have
// come, and while its task reads them, the grace of rule 3 keeps a new connection for its
// first second, unless every connection that could make room is as new (then the newest
// stays longest). Its kept-alive connection is kept between its calls (rule 1), and its
// calls of any size have their body bytes (rule 4).

#include <cstdint>
#include <functional>

namespace quor::glue::room {

// Where a connection is, as its task marks it (by compare-and-swap; the server closes it
// only from the stages that allow it, moving it through kClosing).
enum class Stage : uint32_t {
  kWaiting,  // for the first byte of a request, or parsing the bytes that ended the wait
             // until it needs more from its peer or has the request whole
  kBusy,     // reading a request or writing its reply
  kHandled,  // its request has arrived whole and is being handled; no token shown
  kShown,    // its request or websocket has shown the token
  kClosing,  // the server is deciding whether to close it (a few instructions)
  kClosed,   // closed for room: its task ends
};

// What room is made for.
enum class Need {
  kConnection,  // a new connection, all slots being taken
  kBodyBytes,   // a part of a body, the body budget being taken
};

// Why a connection was passed over (kNone: it is closed).
enum class Pass {
  kNone,
  kShown,    // it has shown the token, or is being closed already
  kKept,     // its last request showed the token, and its next has not shown it is without
  kHoldsLess,  // for body bytes: it holds no more of the budget than the body asking
  kArrived,  // waiting, the bytes of a request have come
  kMoved,    // it made progress while the server decided
  kNew,      // within its grace, while an older one was passed over for moving
};

// What the first look sees of a connection.
struct Look {
  Stage stage = Stage::kWaiting;
  uint64_t charged = 0;  // bytes of the body budget it holds
  bool kept = false;     // its last request showed the token (rule 1)
};
// What asks for room: for body bytes, the body asking.
struct Asking {
  uint64_t holds = 0;  // of the body budget
  bool shown = false;  // it has shown the token
};
// The first look, at every connection but the one asking: whether the connection `c` may
// be closed for `need`, asked by `asking`.
Pass MayClose(Need need, const Look& c, const Asking& asking = {});

// What the second look sees of a connection held in kClosing.
struct Second {
  Stage was = Stage::kWaiting;  // its stage before
  bool moved = false;           // it made progress since the first look
  bool within_grace = false;    // accepted less than the grace ago
  bool older_moved = false;     // one out of its grace was passed over for moving
};
// The second look: whether the connection is kept after all. With `moving_too` a move
// keeps none (neither its own nor an older one's). `arrived` tells whether the bytes of a
// request have come on it (a system call: asked only when it matters).
Pass Keep(Need need, const Second& look, bool moving_too, const std::function<bool()>& arrived);

// What the order of the tries looks at.
struct Candidate {
  uint64_t progress = 0;  // when it last made progress (the steady clock, in ns)
  uint64_t charged = 0;   // bytes of the body budget it holds
  bool within_grace = false;  // accepted less than the grace ago
  uint64_t accepted = 0;  // its place among the accepted: higher for a later one
};
// True when `a` is tried before `b`.
bool TriedFirst(Need need, const Candidate& a, const Candidate& b);

// How the log names a connection closed in stage `was`.
const char* Label(Stage was);

// Whether the server shuts down the socket of a connection it closes in stage `was`: true
// when its task waits for the peer or may (a read or write, which the shutdown ends);
// false for one whose handler runs, whose task resets the connection once the handler has
// returned.
bool ShutDownOnClose(Stage was);

}  // namespace quor::glue::room
