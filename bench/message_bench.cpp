// Messages through the application object's facade, each beside its floor, as a ratio:
// - SendMessage end to end against the loopback messaging server (plain HTTP), beside
//   posting the container of the last send with a bare libcurl handle on a reused
//   connection (the server answers that repeat from its store, so the floor is the
//   round trip and the container alone);
// - a page of 50 of EnumerateMessages in a channel of 100,000 messages (written straight
//   into the channel's database) beside the store's call alone.

#include "bench/app_harness.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

using benchharness::PlainHTTP;

namespace cb = client_backend;

constexpr int kMessages = 100000;
// The limit is text because the filter map holds strings; DirectPage and FacadePage compare the
// row count with a literal 50, so all three change together.
constexpr char kPageLimit[] = "50";

// Makes a 32-byte id from the tag, with n in the first three bytes, lowest byte first. For n =
// 99,999 (0x01869F) they are 9F 86 01; two bytes would repeat after 65,536 ids. Ids of one tag
// stay distinct for n below 2^24.
Bytes IdOf(char tag, int n) {
  Bytes b(32, tag);
  b[0] = static_cast<char>(n & 0xff);
  b[1] = static_cast<char>((n >> 8) & 0xff);
  b[2] = static_cast<char>((n >> 16) & 0xff);
  return b;
}

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{PlainHTTP()};
  std::shared_ptr<quorapp::quorAppImpl> app;
  std::shared_ptr<cb::ClientBackend> backend;
  Bytes org, channel, big;
  std::map<std::string, std::string> page;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    auto open = benchharness::OpenAlice(server);
    app = open.app;
    backend = open.backend;
    auto o = app->NewOrg("bench", {});
    if (!o) throw std::runtime_error(o.error().Text());
    org = *o;
    auto c = app->NewChannel(org, {}, "chat", {}, false);
    if (!c) throw std::runtime_error(c.error().Text());
    channel = *c;
    auto b = app->NewChannel(org, {}, "big", {}, false);
    if (!b) throw std::runtime_error(b.error().Text());
    big = *b;

    // One write transaction covers all the rows, which go in through storeRow and not through
    // SendMessage. A failed Close is treated as a failed commit and ends the set-up.
    auto tx = backend->StartWriteTransactionForChannel(backend->channelSchemaName(big));
    if (!tx) throw std::runtime_error(tx.error().Text());
    cb::BackendInternals inside(*backend);
    for (int n = 0; n < kMessages; ++n) {
      auto row = std::make_shared<cb::MessageRow>();
      row->Id = IdOf('m', n);
      row->Parent = IdOf('k', 0);
      // Each row names the one before it, so the messages form a single chain: row 0 has an empty
      // Prev and row 1 points to IdOf('m', 0). The times below rise with n too, so chain order and
      // time order agree.
      row->Prev = n == 0 ? Bytes() : IdOf('m', n - 1);
      row->Category = 1;
      row->Client_creation_time = 1000 + n;
      row->Creation_time = 1000 + n;
      row->Channel = big;
      row->Text = "message " + std::to_string(n);
      if (!inside.storeRow(**tx, row)) throw std::runtime_error("storeRow failed");
    }
    if (!(*tx)->Close()) throw std::runtime_error("commit failed");
    // Paging starts at message 50,000, in the middle of the channel, so there are far more than 50
    // rows on either side and a full page can be demanded.
    page = {{"type", "paging-before-id"}, {"limit", kPageLimit}, {"before", IdOf('m', kMessages / 2)}};
  }
};

// Built on the first call, shared by both benchmarks and never destroyed. Sends go to the "chat"
// channel, so they leave the rows of "big" that the page benchmark reads as they were.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool Send(World& w) { return w.app->SendMessage(w.org, w.channel, "hello there", nullptr, {}, {}).has_value(); }

// libcurl's write callback: it may run several times for one reply, hence the append. Returning
// anything but the full byte count would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The last send-message request as a bare libcurl post on `curl`.
struct BarePost {
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = nullptr;
  std::string url, body, got;

  explicit BarePost(World& w) {
    std::vector<loopback::LoggedRequest> log = w.server.Log();
    // Searched from the back so that the newest send is the one repeated.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->target.find("send-message") == std::string::npos) continue;
      url = "http://127.0.0.1:" + std::to_string(w.server.Port()) + it->target;
      body = it->body;
      for (const auto& [name, value] : it->headers) {
        if (name == "Session-Token" || name == "Org-Identifier" || name == "Channel-Identifier" ||
            name == "Push-Notifications") {
          headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
      }
      break;
    }
    if (url.empty()) throw std::runtime_error("no send-message request logged");
    headers = curl_slist_append(headers, "Content-Type:");  // libcurl's own are not wanted
    headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the bytes, and also holds the address of got, so
    // body must not change and the object must stay in place while the handle is in use. The size
    // is set explicitly because the body may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  }
  ~BarePost() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  bool Post() {
    // Append only adds, so the previous reply has to be dropped first.
    got.clear();
    long status = 0;
    if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
      std::fprintf(stderr, "bare post: %s\n", curl_easy_strerror(rc));
      return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) std::fprintf(stderr, "bare post: %ld %s\n", status, got.c_str());
    return status == 200;
  }
};

bool DirectPage(World& w) {
  auto rows = w.backend->EnumerateMessages(w.big, w.page);
  return rows && rows->size() == 50;
}
bool FacadePage(World& w) {
  auto rows = w.app->EnumerateMessages(w.org, w.big, w.page);
  return rows && rows->size() == 50;
}

// "ratio": the facade's time over the floor's, one of each per iteration.
template <class Floor, class Facade>
void Paired(benchmark::State& state, Floor floor, Facade facade) {
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool x = floor();
    const auto t1 = clock::now();
    const bool y = facade();
    const auto t2 = clock::now();
    if (!x || !y) {
      state.SkipWithError(!x ? "the floor's call failed" : "the facade's call failed");
      break;
    }
    // Only a pair in which both calls succeeded is added. With sums of 200 us and 300 us over 2
    // iterations the counters are 100, 150 and a ratio of 1.5.
    a += t1 - t0;
    b += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || a.count() == 0) return;
  using us = std::chrono::duration<double, std::micro>;
  state.counters["floor_us"] = us(a).count() / n;
  state.counters["facade_us"] = us(b).count() / n;
  state.counters["ratio"] = us(b).count() / us(a).count();
}

void BM_SendMessageOverBarePost(benchmark::State& state) {
  World& w = TheWorld();
  // This send must come before BarePost, whose constructor takes its request from the server's log
  // and throws if it finds none. It also stays outside the timing.
  if (!Send(w)) {
    state.SkipWithError("SendMessage failed");
    return;
  }
  BarePost bare(w);
  Paired(state, [&] { return bare.Post(); }, [&] { return Send(w); });
}

void BM_EnumerateMessagesPageOverStore(benchmark::State& state) {
  World& w = TheWorld();
  Paired(state, [&] { return DirectPage(w); }, [&] { return FacadePage(w); });
}

// Real time sets the iteration count, since the calling thread's processor time would miss the
// wait for the reply. The reported time per iteration covers both calls of a pair; the counters
// separate them.
BENCHMARK(BM_SendMessageOverBarePost)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EnumerateMessagesPageOverStore)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace quor
