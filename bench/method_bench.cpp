// The RPC front's cost over the operations it calls: "CurrentState" at stage 1 over 1,000
// channels (10 of them direct conversations with two members and a last message) and
// "EnumerateMessages" pages of 50 out of 10,000 messages, each through the endpoint (envelope,
// session check, conversions, JSON) beside the same application-object calls made directly.
// Here the application object is the scripted one answering from memory, so the direct
// calls cost next to nothing and the figures show the front's own cost per call; the same
// two calls on the real application object are in method_app_bench.cpp (BM_Real*).
//
// Build in Release (build/rel) and run: ./bench/method_bench

#include "quorapp/serializer/serializer.h"
#include "testing/app/scripted_session.h"

#include <benchmark/benchmark.h>

namespace quor::glue {
namespace {

using namespace testfixture;

constexpr int kChannels = 1000;
constexpr int kDirect = 10;
constexpr int kMessages = 10000;
constexpr int kPage = 50;

Bytes Num(char kind, int i) {
  Bytes id(32, kind);
  id[0] = static_cast<char>(i & 0xff);
  id[1] = static_cast<char>((i >> 8) & 0xff);
  return id;
}

std::shared_ptr<MessageRow> Message(int i) {
  auto m = std::make_shared<MessageRow>();
  m->Id = Num('m', i);
  m->Author = Id('a');
  m->Channel = Id('c');
  m->Creation_time = 1487001234567 + static_cast<uint64_t>(i);
  m->Deletion_token = "token";
  m->Text = "Message number " + std::to_string(i) + " with some text of a usual length.";
  m->Data = *(*serializer::NewJSONSerializer({{"Text", m->Text}, {"replyTo", "abc"}}))->Serialize();
  return m;
}

// A fixture with the scripted object filled for both calls.
class World : public ScriptedSession {
 public:
  World() {
    for (int i = 0; i < kMessages; ++i) messages_.push_back(Message(i));
    for (int i = 0; i < kChannels; ++i) {
      auto c = std::make_shared<ChannelRow>();
      c->Id = Num(i < kDirect ? 'd' : 'c', i);
      c->Parent = Id('o');
      channels_.push_back(c);
    }
    app_->onGetChannelName = [](const Bytes& id) -> Result<std::shared_ptr<ChannelNameRow>> {
      auto n = std::make_shared<ChannelNameRow>();
      n->Channel = id;
      n->Name = "channel";
      n->Purpose = id[2] == 'd' ? "direct message" : "talk";
      return n;
    };
    app_->onEnumerateOrgs = [] {
      auto o = std::make_shared<OrgRow>();
      o->Id = Id('o');
      return Result<RowList<OrgRow>>(RowList<OrgRow>{o});
    };
    app_->onEnumeratePeerKeyRings = [] {
      auto k = std::make_shared<AccountKeyRingRow>();
      k->Id = Id('k');
      k->Parent = Id('a');
      return Result<RowList<AccountKeyRingRow>>(RowList<AccountKeyRingRow>{k});
    };
    app_->onEnumerateChannels = [this](const Bytes&) { return Result<RowList<ChannelRow>>(channels_); };
    app_->onEnumerateChannelMembers = [](const Bytes& channel) {
      RowList<ChannelMemberEventRow> rows;
      for (char c : {'a', 'b'}) {
        rows.push_back(std::make_shared<ChannelMemberEventRow>());
        rows.back()->Account = Id(c);
        rows.back()->Parent = channel;
      }
      return Result<RowList<ChannelMemberEventRow>>(rows);
    };
    app_->onGetUnreadCount = [](const Bytes&, const Bytes&) { return Result<int>(2); };
    // Pages of the newest messages before "before" (all when it is not found).
    app_->onEnumerateMessages = [this](const Bytes&, const Bytes&, const StringMap& f) {
      size_t end = messages_.size();
      if (auto b = f.find("before"); b != f.end()) {
        for (size_t i = 0; i < messages_.size(); ++i) {
          if (messages_[i]->Id == b->second) end = i;
        }
      }
      const size_t limit = f.contains("limit") ? std::stoul(f.at("limit")) : messages_.size();
      RowList<MessageRow> page;
      for (size_t i = end; i > 0 && page.size() < limit; --i) page.push_back(messages_[i - 1]);
      return Result<RowList<MessageRow>>(page);
    };
  }
  void TestBody() override {}
  using ScriptedSession::Call;
  using ScriptedSession::app_;

  // The same operations "CurrentState" at stage 1 calls, made directly.
  size_t DirectState() {
    quorapp::QuorApp& app = *app_;
    size_t n = app.EnumerateOrgs()->size() + app.EnumeratePeerKeyRings()->size();
    auto channels = app.EnumerateChannels(Id('o'));
    for (const auto& c : *channels) {
      auto name = app.GetChannelName(c->Id);
      if ((*name)->Purpose == "direct message") {
        n += app.EnumerateMessages(Id('o'), c->Id, {{"type", "limit"}, {"limit", "1"}})->size();
        auto members = app.EnumerateChannelMembers(c->Id);
        for (const auto& m : *members) n += app.GetAccountFromID(m->Account)->get() != nullptr;
      }
      n += static_cast<size_t>(*app.GetUnreadCount(Id('o'), c->Id));
    }
    return n;
  }

  std::vector<std::shared_ptr<MessageRow>> messages_;
  RowList<ChannelRow> channels_;
};

void BM_CurrentStateEndpoint(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    auto r = w.Call("CurrentState", {{"SessionID", 1}, {"Stage", 1}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CurrentStateEndpoint)->Unit(benchmark::kMillisecond);

void BM_CurrentStateDirect(benchmark::State& state) {
  World w;
  for (auto _ : state) benchmark::DoNotOptimize(w.DirectState());
}
BENCHMARK(BM_CurrentStateDirect)->Unit(benchmark::kMillisecond);

// Pages walk down from the newest message and start again at the top.
void BM_EnumerateMessagesPageEndpoint(benchmark::State& state) {
  World w;
  int before = kMessages;
  for (auto _ : state) {
    nlohmann::json filters = {{"type", "paging-before-id"}, {"limit", std::to_string(kPage)}};
    if (before < kMessages) filters["before"] = util::UserStrFromID(Num('m', before));
    auto r = w.Call("EnumerateMessages", {{"SessionID", 1}, {"OrgID", Text('o')},
                                          {"ChannelID", Text('c')}, {"Filters", filters}});
    before = before >= kPage ? before - kPage : kMessages;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnumerateMessagesPageEndpoint)->Unit(benchmark::kMicrosecond);

void BM_EnumerateMessagesPageDirect(benchmark::State& state) {
  World w;
  int before = kMessages;
  for (auto _ : state) {
    StringMap filters = {{"type", "paging-before-id"}, {"limit", std::to_string(kPage)}};
    if (before < kMessages) filters["before"] = Num('m', before);
    auto r = w.app_->EnumerateMessages(Id('o'), Id('c'), filters);
    before = before >= kPage ? before - kPage : kMessages;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnumerateMessagesPageDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quor::glue

BENCHMARK_MAIN();
