// Round trips through an account's dispatcher, each beside the bare toolkit operation it
// is built on, so that the cost of the dispatcher is a ratio:
// - BM_BareHandoverRoundTrip: a value handed to a server thread and one handed back (two
//   Handovers), the least a request and its reply can cost between two threads.
// - BM_BareChannelReplyRoundTrip: a one-shot reply sent through a Channel to a server
//   thread that answers it: the toolkit path a local request takes, without the pool.
// - BM_LocalRequestRoundTrip: Put of a local request into the pool, Run on a member, the
//   reply through a one-shot reply, taken by the caller.
// - BM_RemoteRequestRoundTrip: Put of a remote request, its divert phase on a real
//   sequencer, LocalRead, a fake transport answering 200 at once, the pool paused and
//   started around LocalWrite, and the reply taken by the caller.
// Log lines go to a sink that drops them: each remote request writes about ten, and
// their cost is the log file's, not the dispatcher's.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorapp/dispatch/dispatcher.h"
#include "quorapp/seq/sequencer.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/reply.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorlog/log.h"

namespace quor {
namespace {

class DropLines final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

struct QuietLog {
  QuietLog() { quorlog::SetSink(std::make_shared<DropLines>()); }
  ~QuietLog() { quorlog::SetSink(nullptr); }
};

void BM_BareHandoverRoundTrip(benchmark::State& state) {
  Handover<int> requests, replies;
  std::thread server([&] {
    while (std::optional<int> v = requests.Receive()) {
      if (replies.Send(*v + 1) != SendStatus::kSent) return;
    }
  });
  int n = 0;
  for (auto _ : state) {
    (void)requests.Send(n);
    n = *replies.Receive();
  }
  requests.Close();
  replies.Close();
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHandoverRoundTrip)->UseRealTime();

void BM_BareChannelReplyRoundTrip(benchmark::State& state) {
  Channel<ReplySender<int>> requests(1024);
  std::thread server([&] {
    while (std::optional<ReplySender<int>> r = requests.Receive()) r->Send(1);
  });
  for (auto _ : state) {
    auto [sender, receiver] = MakeReply<int>();
    (void)requests.Send(std::move(sender));
    benchmark::DoNotOptimize(receiver.Wait().value);
  }
  requests.Close();
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareChannelReplyRoundTrip)->UseRealTime();

class EchoLocal final : public dispatch::LocalRequest {
 public:
  explicit EchoLocal(ReplySender<int> reply) : reply_(std::move(reply)) {}
  std::string Name() const override { return "Echo"; }
  void Run(const dispatch::DispatcherInternal&) override { reply_.Send(1); }
  void Refuse(const Error&) override { reply_.Send(0); }

 private:
  ReplySender<int> reply_;
};

class OkRemote final : public dispatch::RemoteRequest {
 public:
  explicit OkRemote(ReplySender<int> reply) : reply_(std::move(reply)) {}
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    reply_.Send(reply.StatusCode);
  }
  std::string Name() const override { return "Ok"; }
  void ServerError(const dispatch::DispatcherInternal&, const Error&) override { reply_.Send(0); }
  Result<apptypes::HTTPResponse> TransportRequest(const dispatch::DispatcherInternal&) override {
    apptypes::HTTPResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    return r;
  }

 private:
  ReplySender<int> reply_;
};

// A started dispatcher over a real sequencer, ended when it goes.
struct Running {
  QuietLog quiet;
  Signal halt;
  std::shared_ptr<client_backend::NotificationQueue> out = std::make_shared<client_backend::NotificationQueue>(1024);
  seq::NewSequencerResult sequencer = seq::NewSequencer(out);
  std::unique_ptr<dispatch::Dispatcher> dispatcher;

  Running() {
    auto internal = std::make_shared<dispatch::DispatcherInternal>();
    internal->Sequencer = sequencer.sequencer;
    dispatcher = dispatch::StartDispatcher(halt.Token(), internal, SystemClock());
  }
  ~Running() {
    halt.Close();
    dispatcher.reset();
  }
};

void BM_LocalRequestRoundTrip(benchmark::State& state) {
  Running r;
  for (auto _ : state) {
    auto [sender, receiver] = MakeReply<int>();
    r.dispatcher->localRequestPool().Put(std::make_unique<EchoLocal>(std::move(sender)));
    benchmark::DoNotOptimize(receiver.Wait().value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalRequestRoundTrip)->UseRealTime();

void BM_RemoteRequestRoundTrip(benchmark::State& state) {
  Running r;
  for (auto _ : state) {
    auto [sender, receiver] = MakeReply<int>();
    r.dispatcher->remoteRequestManager().Put(std::make_unique<OkRemote>(std::move(sender)));
    benchmark::DoNotOptimize(receiver.Wait().value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteRequestRoundTrip)->UseRealTime();

}  // namespace
}  // namespace quor
