/*
 * Builds a store in three phases that must not overlap. The application object first makes the
 * organisations and channels and is stopped; the store is then opened directly and filled channel
 * by channel through GenerateMessages; last, the application is started again on the same account.
 * Totals over the channels are gathered in the returned GeneratedStore, and failed steps surface
 * as exceptions.
 */
#include "bench/search_gen/store_gen.h"

#include "bench/loopback_harness.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/clock.h"

#include <algorithm>
#include <stdexcept>
#include <stdlib.h>

namespace quor::searchgen {
namespace {

// Unwraps a result or throws, with the step's name before the error text.
template <class T>
T Must(Result<T> r, const char* step) {
  if (!r) throw std::runtime_error(std::string(step) + ": " + r.error().Text());
  return std::move(*r);
}

// Needs `secrets` and `alice` to be set; both starts use the same ones and so reach the same
// account.
std::shared_ptr<quorapp::quorAppImpl> Start(GeneratedStore& s) {
  auto app = Must(quorapp::quorAppImpl::NewWithClock(s.secrets, SystemClock()), "New");
  Must(app->StartUp(s.alice.id), "StartUp");
  return app;
}

}  // namespace

std::unique_ptr<GeneratedStore> GenerateStore(const StoreOptions& options) {
  ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
  auto s = std::make_unique<GeneratedStore>();
  dbutil::testing::ConfigureStoreDirs(s->dir.path(), QUOR_SCHEMA_DIR);
  benchharness::ServeLoopback(s->server, /*tls=*/true);
  s->secrets = storage::volatilestorage::New();
  s->alice = Must(apptesting::MakeLocalAccount(s->server, s->secrets, "alice"), "MakeLocalAccount");
  s->aliceId = s->alice.seeded.Account().Footer.Hash;

  // Organisations and channels through the application object.
  std::vector<Bytes> channelIds;
  {
    auto app = Start(*s);
    for (int o = 0; o < options.orgs; ++o) {
      Bytes org = Must(app->NewOrg("org " + std::to_string(o), {}), "NewOrg");
      for (int c = 0; c < options.channelsPerOrg; ++c) {
        channelIds.push_back(
            Must(app->NewChannel(org, {}, "channel " + std::to_string(c), {}, false), "NewChannel"));
      }
    }
    if (auto stopped = app->Stop(); !stopped) throw std::runtime_error(stopped.error().Text());
  }

  // The messages, written with the account stopped.
  {
    auto store = Must(client_backend::ClientBackend::New(s->alice.storage_name, s->secrets),
                      "opening the store");
    const int channels = static_cast<int>(channelIds.size());
    for (int c = 0; c < channels; ++c) {
      Options o;
      o.seed = options.seed;
      // The remainder goes to the first channels: 10 messages over 3 channels become 4, 3 and 3.
      // With no channels the loop is not entered, so nothing divides by zero.
      o.messages = options.messages / channels + (c < options.messages % channels ? 1 : 0);
      o.authors = s->authors;
      // Options brings default planted terms of its own, which would otherwise be written as well.
      o.planted.clear();
      for (const PlantedTerm& p : options.planted) {
        PlantedTerm share = p;
        // A count of 10 over 100 channels gives 1 to each of the first ten and 0 to the rest. A
        // negative count is kept, so the share applies per channel.
        if (p.count >= 0) share.count = p.count / channels + (c < p.count % channels ? 1 : 0);
        o.planted.push_back(share);
      }
      auto row = Must(store->FindChannelRowByHash(channelIds[static_cast<size_t>(c)]), "channel row");
      Channel made = Must(GenerateMessages(*store, o, row, s->aliceId, c + 1), "GenerateMessages");
      for (const auto& [term, hits] : made.plantedHits) s->plantedHits[term] += hits;
      // The first channel sets the value outright, because the minimum with the initial 0 would
      // stay 0.
      s->firstTime = c == 0 ? made.firstTime : std::min(s->firstTime, made.firstTime);
      s->lastTime = std::max(s->lastTime, made.lastTime);
      s->channels.push_back(std::move(made));
    }
  }

  s->app = Start(*s);
  return s;
}

}  // namespace quor::searchgen
