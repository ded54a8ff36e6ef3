/*
 * Makes one attempt at a remote request and sorts the outcome into done or retry. The steps run in
 * order on the calling task, and the first one that fails ends the attempt. Only a 503 reply
 * yields a duration; that path leaves the request unanswered, so the caller can keep it and pass
 * it in again.
 */
#include "quorapp/dispatch/process_one_request.h"

#include <string>
#include <utility>

#include "quorapp/seq/phases.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/httputil.h"

namespace quor::dispatch {

namespace {

constexpr const char* kName = "processOneRequest";
constexpr int kInternalServerError = 500;
constexpr int kServiceUnavailable = 503;

}  // namespace

std::optional<std::chrono::nanoseconds> processOneRequest(const DispatcherInternal& internal,
                                                          LocalRequestPool& pool, RemoteRequest& request) {
  const std::string name = request.Name();
  quorlog::Logf("debug: %s: request %s", kName, name.c_str());
  // Lives until the function returns, so the divert phase also covers LocalWrite and the restart
  // of the pool.
  seq::DivertPhase divert(*internal.Sequencer);

  if (!request.LocalRead(internal)) {
    quorlog::Logf("debug: %s: %s: LocalRead returns false", kName, name.c_str());
    return std::nullopt;
  }

  Result<apptypes::HTTPResponse> sent = request.TransportRequest(internal);
  if (!sent) {
    quorlog::Logf("error: %s: %s: %s", kName, name.c_str(), sent.error().c_str());
    request.ServerError(internal, sent.error());
    return std::nullopt;
  }
  apptypes::HTTPResponse& reply = *sent;

  if (reply.StatusCode == kInternalServerError) {
    const std::string body = reply.BodyAsString();
    const std::string text = Sprintf("%s: %s: internal server error: %s", kName, name.c_str(), body.c_str());
    quorlog::Log("error: " + text);
    request.ServerError(internal, Error::New(text));
    return std::nullopt;
  }

  if (reply.StatusCode == kServiceUnavailable) {
    std::optional<int64_t> seconds = util::ParseRetryAfterHeader(reply.Headers);
    // Zero passes: the returned optional still holds a value, so the caller retries with no added
    // wait.
    if (seconds && *seconds >= 0) {
      // The caller sums at most nine steps, so the cap keeps the total at 900,000,000 s, or 9e17
      // ns, well inside a signed 64-bit count.
      const std::chrono::seconds step{std::min<int64_t>(*seconds, kMaxRetryStep.count())};
      quorlog::Logf("warning: %s: %s: %s: Retry-After; %s", kName, name.c_str(), reply.String().c_str(),
                    quortime::DurationString(step).c_str());
      return step;
    }
    quorlog::Logf("error: %s: %s: %s: no valid Retry-After; using default: %s", kName, name.c_str(),
                  reply.String().c_str(), quortime::DurationString(kDefaultRetryDelay).c_str());
    return kDefaultRetryDelay;
  }

  // Paused only now, so local requests keep running while the transport call is in progress.
  pool.Pause();
  request.LocalWrite(internal, std::move(reply));
  pool.Start();
  return std::nullopt;
}

}  // namespace quor::dispatch
