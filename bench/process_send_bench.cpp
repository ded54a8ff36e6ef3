// SendMessage through the RPC front: round trips of "SendMessage" to a quorappglue child
// process (alice's, configured as the front end configures it, over one keep-alive
// connection) beside QuorApp.SendMessage called in this process by an account of its own
// (carol's), both against the same loopback messaging server (plain HTTP), in the same run.
// Each side sends to a channel of two members, made the same way: a new organisation, bob's
// join request, the owner adding bob to the organisation, a new channel, the owner adding
// bob to it. Bob's own object is paused once both are made. One send of each side per
// iteration, their order alternating; "front_added" is the process's time over the direct
// time, minus one, "pair_median_added" the median of that over the iterations' pairs. On a
// busy machine, run with --benchmark_repetitions=9 and read the medians.
// BM_BuildNumberRoundTrip is the hop alone: the same connection, a method that does nothing.

#include "bench/app_harness.h"
#include "quorapp/storage/bestpossible/bestpossible.h"
#include "quorappglue/process_under_test.h"
#include "quorlib/util/idtext.h"
#include "testing/dbutil/test_support.h"
#include "testing/http_test_client.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

using benchharness::Must;

constexpr char kText[] = "hello there";

// Waits (up to a minute, set-up only) until `done` holds.
template <class F>
void WaitUntil(F done, const char* what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Alice's program, driven as the front end drives it.
class Program {
 public:
  explicit Program(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/db");
    std::filesystem::create_directories(dir_ + "/attachments");
  }

  // `method` with the one parameter object `params`; the result, or throws with the error.
  nlohmann::json Call(std::string_view method, const nlohmann::json& params) {
    const std::string body = Envelope(method, params);
    testclient::HttpReply reply = conn_.PostRPC(body);
    nlohmann::json parsed = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (reply.status != 200 || !parsed.is_object() || parsed.value("error", "?") != "") {
      throw std::runtime_error(std::string(method) + ": " + reply.body);
    }
    return parsed["result"];
  }
  nlohmann::json Call(std::string_view method, nlohmann::json params, int64_t session) {
    params["SessionID"] = session;
    return Call(method, params);
  }

  std::string Envelope(std::string_view method, const nlohmann::json& params) const {
    return nlohmann::json{{"token", process_.Token()}, {"method", method}, {"params", {params}}}.dump();
  }
  void Configure(int server_port) {
    Call("Config", {{"QuorServHost", "localhost"},
                    {"QuorServPort", std::to_string(server_port)},
                    {"QuorUseTLS", "false"},
                    {"QuorLocalDatabaseDir", dir_ + "/db"},
                    {"QuorLocalSchemaDir", QUOR_SCHEMA_DIR},
                    {"QuorLocalAttachmentDir", dir_ + "/attachments"}});
  }
  testclient::HttpClient& Connection() { return conn_; }
  // Ends the program at once and removes its log directory.
  void End() {
    process_.Signal(SIGKILL);
    process_.WaitForExit();
    std::error_code ignored;
    std::filesystem::remove_all(process_.LogDir(), ignored);
  }

 private:
  std::string dir_;
  processtest::ProcessUnderTest process_;
  testclient::HttpClient conn_{process_.Port()};
};

struct World {
  dbutil::testing::TempDir dir;          // the stores of this process's accounts
  dbutil::testing::TempDir program_dir;  // alice's program's directories
  loopback::LoopbackServer server{loopback::LoopbackOptions{.tls = false}};
  benchharness::OpenApp carol;
  std::shared_ptr<quorapp::quorAppImpl> bob_app;
  apptesting::LocalAccount bob;
  Bytes org, channel;  // carol's
  std::unique_ptr<Program> alice;
  int64_t session = 0;
  std::string send_call;  // alice's SendMessage envelope

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    auto secrets = storage::volatilestorage::New();
    bob = Must(apptesting::MakeLocalAccount(server, secrets, "bob"), "bob");
    bob_app = Must(quorapp::quorAppImpl::NewWithClock(secrets, SystemClock()), "bob's object");
    Must(bob_app->StartUp(bob.id), "bob's StartUp");
    const Bytes bob_account = bob.seeded.Account().Footer.Hash;
    const std::string bob_text = util::UserStrFromID(bob_account);

    // carol's channel, in this process. Her level-2 secret is kept where the program keeps
    // alice's (the best-possible storage), which each signed send reads.
    carol = benchharness::OpenAccount(server, "carol",
                                      Must(storage::bestpossible::New(), "carol's secrets"));
    org = Must(carol.app->NewOrg("Team", {}), "carol's NewOrg");
    Must(bob_app->NewOrgJoinRequest(org), "join request to carol");
    WaitUntil([&] {
      auto listed = carol.app->EnumerateOrgJoinRequests(org);
      return listed && !listed->empty();
    }, "carol's join request");
    Must(carol.app->OrgAddMember(org, bob_account, 'm'), "carol's OrgAddMember");
    channel = Must(carol.app->NewChannel(org, {}, "general", {}, false), "carol's NewChannel");
    Must(carol.app->ChannelAddMember(org, channel, bob_account, 'm'), "carol's ChannelAddMember");

    // alice's channel, in her program, the same way.
    alice = std::make_unique<Program>(program_dir.path());
    alice->Configure(server.Port());
    session = alice->Call("NewSession", nlohmann::json::object())["SessionID"].get<int64_t>();
    alice->Call("CreateAccount",
                {{"Username", "alice"}, {"ServerURI", "localhost"}, {"PhoneNumber", ""},
                 {"TotpVerifier", ""}, {"Password", "correct horse"}, {"EmailConfirmCode", ""},
                 {"DeviceName", "laptop"}, {"Platform", "linux"}, {"OSRelease", "6.1"},
                 {"NotifyToken", ""}},
                session);
    const std::string alice_org = alice->Call("NewOrg", {{"Name", "Team"}}, session)["id"];
    Must(bob_app->NewOrgJoinRequest(util::IDFromUserStrLenient(alice_org)), "join request to alice");
    WaitUntil([&] { return !alice->Call("EnumerateOrgJoinRequests", {{"OrgID", alice_org}}, session).empty(); },
              "alice's join request");
    alice->Call("OrgAddMember", {{"OrgID", alice_org}, {"MemberAccountID", bob_text}, {"MemberState", "m"}},
                session);
    const std::string alice_channel =
        alice->Call("NewChannel", {{"OrgID", alice_org}, {"Name", "general"}}, session);
    alice->Call("ChannelAddMember",
                {{"OrgID", alice_org}, {"ChannelID", alice_channel}, {"MemberAccountID", bob_text},
                 {"MemberState", "m"}},
                session);
    send_call = alice->Envelope(
        "SendMessage", {{"SessionID", session}, {"OrgID", alice_org}, {"ChannelID", alice_channel},
                        {"Text", kText}});
    bob_app->Pause();
  }
};

// Made once and never destroyed (its objects' tasks run until the process ends); at exit
// alice's program is ended and the directories of the run are removed.
World& TheWorld() {
  static World* world = [] {
    World* w = new World;
    std::atexit([] {
      World& w = TheWorld();
      w.alice->End();
      std::error_code ignored;
      std::filesystem::remove_all(w.program_dir.path(), ignored);
      std::filesystem::remove_all(w.dir.path(), ignored);
    });
    return w;
  }();
  return *world;
}

bool Direct(World& w) {
  auto sent = w.carol.app->SendMessage(w.org, w.channel, kText, nullptr, {}, {});
  if (!sent) std::fprintf(stderr, "direct: %s\n", sent.error().Text().c_str());
  return sent.has_value();
}

bool ThroughProgram(World& w) {
  testclient::HttpReply r = w.alice->Connection().PostRPC(w.send_call);
  const bool ok = r.status == 200 && r.body.find("\"error\": \"\"") != std::string::npos &&
                  r.body.find("\"creationTime\"") != std::string::npos;
  if (!ok) std::fprintf(stderr, "program: %d %s\n", r.status, r.body.c_str());
  return ok;
}

void BM_SendMessageProcessBesideDirect(benchmark::State& state) {
  World& w = TheWorld();
  using clock = std::chrono::steady_clock;
  using seconds = std::chrono::duration<double>;
  double direct = 0, program = 0;
  std::vector<double> ratios;  // of each iteration's pair, so that a burst of load on the
                               // machine spoils one pair rather than the sums
  bool program_first = false;
  for (auto _ : state) {
    program_first = !program_first;
    bool ok = true;
    double pair[2] = {0, 0};  // direct, program
    for (int side = 0; side < 2; ++side) {
      const bool through = (side == 0) == program_first;
      const auto t0 = clock::now();
      ok = ok && (through ? ThroughProgram(w) : Direct(w));
      pair[through ? 1 : 0] = seconds(clock::now() - t0).count();
    }
    if (!ok) {
      state.SkipWithError("a send failed");
      break;
    }
    direct += pair[0];
    program += pair[1];
    ratios.push_back(pair[1] / pair[0]);
  }
  if (ratios.empty() || direct == 0) return;
  const double n = static_cast<double>(ratios.size());
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["direct_per_s"] = n / direct;
  state.counters["process_per_s"] = n / program;
  state.counters["front_added"] = program / direct - 1;
  state.counters["pair_median_added"] = ratios[ratios.size() / 2] - 1;
}

// The hop alone: "BuildNumber" round trips to alice's program over the same keep-alive
// connection (no session, no store, no messaging server), the cost the front adds to any
// call.
void BM_BuildNumberRoundTrip(benchmark::State& state) {
  World& w = TheWorld();
  const std::string call = w.alice->Envelope("BuildNumber", nlohmann::json::object());
  for (auto _ : state) {
    testclient::HttpReply r = w.alice->Connection().PostRPC(call);
    if (r.status != 200 || r.body.find("\"result\": 42") == std::string::npos) {
      state.SkipWithError("BuildNumber failed");
      break;
    }
  }
}
BENCHMARK(BM_BuildNumberRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

// The loopback server's cost of a send does not grow with what it holds, so repetitions
// of one run measure the same thing.
BENCHMARK(BM_SendMessageProcessBesideDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace
}  // namespace quor
