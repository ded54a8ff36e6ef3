#pragma once

// The loop of one transfer worker, shared by the upload and the download workers: take a
// row from the queue (or end with the halt signal), register it with the canceler (a row
// cancelled before it was taken is skipped with its cancel notice), then run its steps
// until it is done, fails, is cancelled or the account halts, waiting on the clock when a
// step asks for a delay. A cancel is seen before each step; a halt during a wait or a step
// that reports Halting ends the task without a notice, the row staying pending. A row's
// registration is cleared before the notice that leaves it, so that a cancel prompted by
// the notice finds none.

#include "quorapp/cancel/canceler.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/hex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quor::cancel {

// What one step asks of its worker: a delay (zero or less for none) and an error (none: go
// on at once).
struct WorkerStep {
  std::chrono::nanoseconds delay{0};
  std::optional<Error> err;
};

// What differs between the kinds of transfer.
template <class RowT>
struct TransferWorker {
  std::string name;  // "uploadWorker-001", first word of every log line
  std::stop_token halt;
  Clock* clock = nullptr;
  Channel<std::shared_ptr<RowT>>* rows = nullptr;
  Canceler* canceler = nullptr;
  // The error by which a step reports the transfer done.
  const Error* done = nullptr;
  // Log lines: a row skipped as cancelled before it was taken ("%s" name, "%s" hex id), a
  // cancel seen before a step (the same), and the line after a step with neither delay nor
  // error (as it stands).
  const char* skipped_line = "";
  const char* cancelled_line = "";
  std::string more_line;
  // The id as the retry and end lines print it.
  std::function<std::string(BytesView)> short_id;
  // A new step function for a row just taken; it may keep state of that row.
  std::function<std::function<WorkerStep()>(const RowT&)> start_row;
  // Notices: cancelled, done, failed.
  std::function<void(const RowT&)> on_cancel;
  std::function<void(const RowT&)> on_done;
  std::function<void(const RowT&, const Error&)> on_error;
};

// Runs the worker until the halt signal closes or a step reports Halting.
template <class RowT>
void RunTransferWorker(const TransferWorker<RowT>& w) {
  const char* n = w.name.c_str();
  quorlog::Logf("debug: %s: starts", n);
  for (;;) {
    // A halt that has come wins over a row that waits.
    Received<std::shared_ptr<RowT>> got;
    if (!w.halt.stop_requested()) got = w.rows->ReceiveOrWake({w.halt});
    if (got.woke != Woke::kValue) {
      quorlog::Logf("debug: %s: haltChan closed", n);
      break;
    }
    const RowT& row = **got.value;
    auto [event, added] = w.canceler->AddAttachment(row.Id);
    if (added == AddResult::kAlreadyCancelled) {
      quorlog::Logf(w.skipped_line, n, util::HexLower(row.Id).c_str());
      w.on_cancel(row);
      continue;
    }
    std::function<WorkerStep()> step = w.start_row(row);
    bool go_on = true;
    for (;;) {
      if (event.IsSet()) {
        quorlog::Logf(w.cancelled_line, n, util::HexLower(row.Id).c_str());
        w.canceler->ClearAttachment(row.Id);
        w.on_cancel(row);
        break;
      }
      WorkerStep out = step();
      if (!out.err) {
        if (out.delay <= std::chrono::nanoseconds{0}) {
          quorlog::Log(w.more_line);
          continue;
        }
        quorlog::Logf("debug: %s: retry attachment %s after %s", n, w.short_id(row.Id).c_str(),
                      quortime::DurationString(out.delay).c_str());
        Timer timer = w.clock->After(out.delay);
        if (WaitAny({w.halt, timer.Token()}) == 0u) {
          quorlog::Logf("debug: %s: haltChan closed", n);
          go_on = false;
          break;
        }
        continue;
      }
      if (out.err->Is(*w.done)) {
        quorlog::Logf("debug: %s: end process attachment %s", n, w.short_id(row.Id).c_str());
        w.canceler->ClearAttachment(row.Id);
        w.on_done(row);
        break;
      }
      if (out.err->Is(quorapperr::Halting)) {
        go_on = false;
        break;
      }
      quorlog::Logf("error: %s: %s", n, out.err->Text().c_str());
      w.canceler->ClearAttachment(row.Id);
      w.on_error(row, *out.err);
      break;
    }
    w.canceler->ClearAttachment(row.Id);
    if (!go_on) break;
  }
  quorlog::Logf("debug: %s: ends", n);
}

}  // namespace quor::cancel
