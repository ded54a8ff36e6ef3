// The search tree, the search task and the search manager over a store whose rows the
// tests write directly (search_world.h).

#include "quorapp/search/search_error.h"
#include "quorapp/search/search_manager.h"
#include "quorapp/search/search_tree.h"
#include "quorlib/util/hex.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/search/search_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace quor::search::testing {
namespace {

using quor::testing::Eventually;
using quor::testing::LogCapture;

// Drives the search code from the inside out: first a tree built and run on the test's own thread,
// then searches started through a manager on tasks of their own, then the manager's pages,
// contexts and error texts. Most of the timing rests on a channel gate that records each channel
// the search reaches and holds it there until the test lets it go on, so a test can look at a
// half-counted search without sleeping. The expected numbers come from one fixed world: the word
// "apple" has 2 hits in A1, none in A2, 3 in B1 and 1 in B2, 6 in all.
const std::string kApple = "kestivon://search?text=apple";

class SearchTreeTest : public SearchWorld {
 protected:
  // A failed build is recorded as a test failure with its text and comes back as a null pointer,
  // so callers assert the pointer before they use it. Without a gate the search counts straight
  // through.
  std::shared_ptr<Search> Make(const std::string& address, ChannelGate* gate = nullptr) {
    auto s = Search::newSearch(backend_, address, {}, gate ? gate->Function() : nullptr);
    EXPECT_TRUE(s) << address << ": " << (s ? "" : s.error().Text());
    return s ? *s : nullptr;
  }
  // The tree's structure: per organisation its id and channel ids, in order.
  std::vector<std::pair<Bytes, std::vector<Bytes>>> Structure(Search& s) {
    std::vector<std::pair<Bytes, std::vector<Bytes>>> out;
    for (const auto& org : s.root().orgs()) {
      std::vector<Bytes> channels;
      for (const auto& c : org->channels()) channels.push_back(c->channel().Id);
      out.emplace_back(org->id(), channels);
    }
    return out;
  }
};

TEST_F(SearchTreeTest, ChannelsInEnumerationOrderTheOtherChannelSkipped) {
  LogCapture log;
  auto s = Make(kApple);
  ASSERT_TRUE(s);
  EXPECT_EQ(Structure(*s), (std::vector<std::pair<Bytes, std::vector<Bytes>>>{
                               {kOrgA, {kA1, kA2}}, {kOrgB, {kB1, kB2}}}));
  EXPECT_EQ(log.sink().Count("Skipping channel " + util::HexLower(kAX) + ": "), 1);

  // Before the count: both organisations, nothing counted.
  Overview before = s->Overview();
  EXPECT_FALSE(before.Finished);
  ASSERT_TRUE(before.Orgs);
  EXPECT_EQ(before.Orgs->size(), 2u);
  // A channel appears in this map only once it has been counted with hits, so the map is empty
  // here although the tree already holds A1 and A2.
  EXPECT_EQ(before.Orgs->at(U(kOrgA)).Channels.size(), 0u);

  s->Run();
  Overview o = s->Overview();
  EXPECT_TRUE(o.Finished);
  EXPECT_EQ(o.Error, "");
  EXPECT_EQ(o.Results, 6u);
  // The whole map is compared, which also proves that A2, counted with no hits, gets no entry
  // instead of an entry of 0.
  EXPECT_EQ(o.Orgs->at(U(kOrgA)).Channels, (std::map<std::string, SumT>{{U(kA1), 2}}));
  EXPECT_EQ(o.Orgs->at(U(kOrgB)).Channels, (std::map<std::string, SumT>{{U(kB1), 3}, {U(kB2), 1}}));
  EXPECT_TRUE(o.Orgs->at(U(kOrgA)).Finished);
  EXPECT_EQ(s->String(), "<Search done:true results:6>");
}

// Checks how filters and priorities shape the tree, and that the count follows that shape. Filters
// combine, so a channel of organisation A together with organisation B leaves nothing. A priority
// only reorders: channel B2 moves its organisation to the front and itself to the front of that
// organisation, and it outranks a priority organisation given beside it. Priorities naming
// something outside the tree change nothing.
TEST_F(SearchTreeTest, FiltersAndPriorities) {
  const Bytes kNobody = Id(9, 'z');
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> tree;
  };
  const std::vector<Case> cases = {
      {"no filter", "", {{kOrgA, {kA1, kA2}}, {kOrgB, {kB1, kB2}}}},
      {"channel", "&channel=" + U(kA2), {{kOrgA, {kA2}}}},
      {"org", "&org=" + U(kOrgB), {{kOrgB, {kB1, kB2}}}},
      {"priority channel of the second organisation", "&priority_channel=" + U(kB2),
       {{kOrgB, {kB2, kB1}}, {kOrgA, {kA1, kA2}}}},
      {"priority org", "&priority_org=" + U(kOrgB), {{kOrgB, {kB1, kB2}}, {kOrgA, {kA1, kA2}}}},
      {"priority channel, then priority org", "&priority_channel=" + U(kB2) + "&priority_org=" + U(kOrgA),
       {{kOrgB, {kB2, kB1}}, {kOrgA, {kA1, kA2}}}},
      {"priority channel not permitted", "&priority_channel=" + U(kAX),
       {{kOrgA, {kA1, kA2}}, {kOrgB, {kB1, kB2}}}},
      {"priority naming nothing", "&priority_org=" + U(kNobody) + "&priority_channel=" + U(kNobody),
       {{kOrgA, {kA1, kA2}}, {kOrgB, {kB1, kB2}}}},
      {"channel of another org", "&channel=" + U(kA1) + "&org=" + U(kOrgB), {}},
      {"channel not permitted", "&channel=" + U(kAX), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelGate gate;
    // Run counts on this very thread, so the gate has to be open beforehand; a search held at it
    // would leave nobody to open it.
    gate.AllowAll();
    auto s = Make(kApple + c.query, &gate);
    ASSERT_TRUE(s);
    EXPECT_EQ(Structure(*s), c.tree);
    s->Run();
    // Channels are counted in the tree's order.
    std::vector<Bytes> order;
    // Flattens the expected tree into one visiting order; for priority channel B2 that is B2, B1,
    // A1, A2. The gate also sees channels without hits, so A2 belongs in the list.
    for (const auto& [org, channels] : c.tree) order.insert(order.end(), channels.begin(), channels.end());
    EXPECT_EQ(gate.Arrived(), order);
    Overview o = s->Overview();
    EXPECT_TRUE(o.Finished);
    EXPECT_EQ(o.Error, "");
    if (c.tree.empty()) {
      // Nothing matched: finished at once, no organisations (an empty map, not null).
      EXPECT_EQ(o.Results, 0u);
      ASSERT_TRUE(o.Orgs);
      EXPECT_TRUE(o.Orgs->empty());
    }
  }
}

// Organisations stay listed even when the result type leaves nothing to count. This differs from a
// filter that matches no channel, where the map of organisations is itself empty.
TEST_F(SearchTreeTest, ResultTypeSelectingNothingListsFinishedOrganisations) {
  auto s = Make(kApple + "&resulttype=nothing");
  ASSERT_TRUE(s);
  s->Run();
  Overview o = s->Overview();
  EXPECT_TRUE(o.Finished);
  EXPECT_EQ(o.Error, "");
  EXPECT_EQ(o.Results, 0u);
  ASSERT_TRUE(o.Orgs);
  ASSERT_EQ(o.Orgs->size(), 2u);
  for (const auto& [id, org] : *o.Orgs) {
    EXPECT_TRUE(org.Finished) << id;
    EXPECT_EQ(org.Results, 0u);
    EXPECT_TRUE(org.Channels.empty());
  }
}

// A store without a local account.
class NoLocalAccountTest : public client_backend::testing::BackendFixture {};

TEST_F(NoLocalAccountTest, SearchFails) {
  auto s = Search::newSearch(backend_, kApple, {});
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix only. The size check after it demands that something
  // follows the prefix, so the text has to carry a cause too.
  EXPECT_EQ(s.error().Text().rfind("Can't find local account: ", 0), 0u) << s.error().Text();
  EXPECT_GT(s.error().Text().size(), std::string("Can't find local account: ").size());
  EXPECT_TRUE(IsSearchError(s.error()));
}

// ---- the search task, through the manager ----

class SearchTaskTest : public SearchWorld {
 protected:
  // The gate goes in before any test starts a search, because the manager hands it only to
  // searches started later.
  void SetUp() override {
    SearchWorld::SetUp();
    manager_.SetChannelGateForTest(gate_.Function());
  }
  // The order matters. The gate opens first, since StopAll joins the tasks and one still held at
  // the gate would block that join; the base class comes last, because the tasks must have ended
  // before the store they read goes away.
  void TearDown() override {
    gate_.AllowAll();
    manager_.StopAll();
    SearchWorld::TearDown();
  }
  Overview Start(const std::string& id, const std::string& address = kApple) {
    return manager_.StartSearch(backend_, id, address, {});
  }
  // A search that failed counts as finished too, so a true answer says nothing about success;
  // tests that care look at Error afterwards.
  bool WaitFinished(const std::string& id) {
    return Eventually([&] { return manager_.PollSearch(id).Finished; });
  }

  // Declared before the manager so that it is destroyed after it: the manager's destructor joins
  // tasks that may still be calling into the gate.
  ChannelGate gate_;
  SearchManager manager_;
};

// Steps the task through its four channels and polls on both sides of each count. Arrival number i
// + 1 means that i channels have been counted and the task is held before the next one, so the
// overview cannot move while it is checked.
TEST_F(SearchTaskTest, OverviewGrowsChannelByChannel) {
  Overview first = Start("s");
  EXPECT_EQ(first.Error, "");
  EXPECT_FALSE(first.Finished);
  ASSERT_TRUE(first.Orgs);
  ASSERT_EQ(first.Orgs->size(), 2u);
  for (const auto& [id, org] : *first.Orgs) {
    EXPECT_FALSE(org.Finished);
    EXPECT_EQ(org.Results, 0u);
  }
  // The counted channels with results, after each step: A1, A2 (no hits), B1, B2.
  const std::vector<std::pair<SumT, std::map<std::string, SumT>>> steps = {
      {2, {{U(kA1), 2}}},
      {2, {{U(kA1), 2}}},
      {5, {{U(kA1), 2}, {U(kB1), 3}}},
      {6, {{U(kA1), 2}, {U(kB1), 3}, {U(kB2), 1}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(gate_.WaitArrived(i + 1));
    Overview o = manager_.PollSearch("s");
    // Before channel i is let through, the total is still that of the step before. For i = 2 the
    // poll sees 2 here, and 5 after B1 has been counted.
    EXPECT_EQ(o.Results, i == 0 ? 0u : steps[i - 1].first);
    EXPECT_FALSE(o.Finished);
    gate_.Allow();
    // The next arrival proves that the channel just let through has been counted. The last channel
    // has no successor to arrive, so there the finished flag is awaited instead.
    if (i + 1 < steps.size()) {
      ASSERT_TRUE(gate_.WaitArrived(i + 2));
    } else {
      ASSERT_TRUE(WaitFinished("s"));
    }
    o = manager_.PollSearch("s");
    // Channel ids differ between the organisations, so merging their maps loses no entry and
    // allows one comparison for the whole search.
    std::map<std::string, SumT> channels;
    for (const auto& [id, org] : *o.Orgs) channels.insert(org.Channels.begin(), org.Channels.end());
    EXPECT_EQ(channels, steps[i].second);
    EXPECT_EQ(o.Results, steps[i].first);
    // Organisation A is finished once its second channel has been counted.
    EXPECT_EQ(o.Orgs->at(U(kOrgA)).Finished, i >= 1);
  }
  ASSERT_TRUE(WaitFinished("s"));
  Overview done = manager_.PollSearch("s");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Results, 6u);
}

// The task is held before A1 when the search is destroyed. The id is gone at once, while the
// thread lives on until the gate opens; it then notices the cancellation before it reaches A2,
// which is why A1 stays the only recorded arrival.
TEST_F(SearchTaskTest, DestroyWhileCountingEndsTheTaskBeforeTheNextChannel) {
  LogCapture log;
  Start("s");
  ASSERT_TRUE(gate_.WaitArrived(1));
  manager_.DestroySearch("s");
  EXPECT_EQ(manager_.PollSearch("s").Error, "ID is not in use");
  gate_.AllowAll();
  // Zero means that the retired task has been joined, so the arrivals and the log read below can
  // no longer change.
  ASSERT_TRUE(Eventually([&] { return manager_.JoinRetiredForTest() == 0; }));
  EXPECT_EQ(gate_.Arrived(), std::vector<Bytes>{kA1});
  EXPECT_TRUE(log.sink().Contains("search error: Search cancelled"));
}

// The order of counting is A1, A2, B1, so the failure comes third: the 2 hits of organisation A
// are kept and B2 adds nothing. The store's own text must reach the caller, not the general
// "Search failed".
TEST_F(SearchTaskTest, AFailingLeafEndsTheSearchWithItsText) {
  LogCapture log;
  gate_.AllowAll();
  // B1's full-text table is gone: its statements fail with the store's text.
  ChannelExec(kB1, "drop table " + backend_->channelSchemaName(kB1) + ".fts_message");
  Start("s");
  ASSERT_TRUE(WaitFinished("s"));
  Overview o = manager_.PollSearch("s");
  EXPECT_NE(o.Error, "");
  EXPECT_NE(o.Error, "Search failed");
  EXPECT_NE(o.Error.find("no such"), std::string::npos) << o.Error;
  // The counts so far: organisation A.
  EXPECT_EQ(o.Results, 2u);
  EXPECT_TRUE(log.sink().Contains("search error: " + o.Error));
}

TEST_F(SearchTaskTest, AThrowingLeafGivesSearchFailed) {
  LogCapture log;
  // The exception is thrown on the search's thread, where leaving the thread function would end
  // the whole process. It has to be turned into an answer: the caller gets a general text, and
  // only the log names the type and message.
  gate_.OnPass(kB1, []() -> Result<void> { throw std::runtime_error("leaf broke"); });
  gate_.AllowAll();
  Start("s");
  ASSERT_TRUE(WaitFinished("s"));
  Overview o = manager_.PollSearch("s");
  EXPECT_EQ(o.Error, "Search failed");
  EXPECT_EQ(o.Results, 2u);
  EXPECT_TRUE(log.sink().Contains("search error: Panic: std::runtime_error leaf broke"));
}

// The failure is attached to passing A2's gate. A poll while the task is still waiting there shows
// no error; the text appears together with the finished flag.
TEST_F(SearchTaskTest, ErrorShowsOnlyOnceFinished) {
  gate_.OnPass(kA2, [] { return Result<void>(Fail(newSearchError("gate says no"))); });
  Start("s");
  ASSERT_TRUE(gate_.WaitArrived(1));
  gate_.Allow();
  ASSERT_TRUE(gate_.WaitArrived(2));
  EXPECT_EQ(manager_.PollSearch("s").Error, "");
  gate_.Allow();
  ASSERT_TRUE(WaitFinished("s"));
  EXPECT_EQ(manager_.PollSearch("s").Error, "gate says no");
}

// ---- the manager's answers ----

class SearchManagerTest : public SearchTaskTest {
 protected:
  // A null row becomes a visible text, so a missing message shows up as a failed comparison
  // instead of a crash.
  std::vector<std::string> Texts(const MessageResults& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Messages) out.push_back(m ? m->Text : "<null>");
    return out;
  }
};

// One table for the error texts, each compared whole. The wording depends on the operation: a poll
// says "ID is not in use", while pages and contexts say "ID not in use".
TEST_F(SearchManagerTest, FailureTable) {
  LogCapture log;
  // "run": finished; "held": gated before its first channel.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  };
  gate_.AllowAll();
  Start("run");
  ASSERT_TRUE(WaitFinished("run"));
  // A second manager whose search stays before its first channel.
  ChannelGate held;
  // A separate manager is needed because the gate of the fixture's manager is already open for
  // good. It is declared after its gate, so it is destroyed, and its task joined, while the gate
  // still exists.
  SearchManager waiting;
  waiting.SetChannelGateForTest(held.Function());
  waiting.StartSearch(backend_, "held", kApple, {});
  ASSERT_TRUE(held.WaitArrived(1));

  const std::string a = U(kOrgA), a1 = U(kA1), b1 = U(kB1);
  // The calls are stored as functions and run only in the loop below. The paging cases use the 6
  // results of "run": start 3 with stop 2 is a reversed range, and stop 7 lies one past the
  // largest stop allowed. B1 is a valid id that exists in the tree, yet it is refused under
  // organisation A.
  const std::vector<Case> cases = {
      {"start: id in use", [&] { return Start("run").Error; }, "ID is already in use"},
      {"start: bad address", [&] { return Start("new", "kestivon://SEARCH").Error; }, "not a search url"},
      {"start: NUL in the text", [&] { return Start("nul", "kestivon://search?text=%00").Error; }, "URL not parsable"},
      {"start: NUL in a term", [&] { return Start("nul2", "kestivon://search?text=app%00le").Error; }, "URL not parsable"},
      {"poll: unknown id", [&] { return manager_.PollSearch("nope").Error; }, "ID is not in use"},
      {"results: unknown id", [&] { return manager_.SearchMessageResults("nope", "", "", 0, 1).Error; }, "ID not in use"},
      {"results: org id %", [&] { return manager_.SearchMessageResults("run", "%", "", 0, 1).Error; }, "invalid orgId"},
      {"results: channel id %", [&] { return manager_.SearchMessageResults("run", a, "%", 0, 1).Error; }, "invalid channelId"},
      {"results: org not in tree", [&] { return manager_.SearchMessageResults("run", U(Id(9, 'o')), "", 0, 1).Error; }, "Org not found"},
      {"results: channel not in org", [&] { return manager_.SearchMessageResults("run", a, b1, 0, 1).Error; }, "channel not found"},
      {"results: not done", [&] { return waiting.SearchMessageResults("held", "", "", 0, 1).Error; }, "Results not availabe yet"},
      {"results: paging fails", [&] { return manager_.SearchMessageResults("run", "", "", 3, 2).Error; }, "Requested Segment out of bounds"},
      {"results: beyond the count", [&] { return manager_.SearchMessageResults("run", "", "", 0, 7).Error; }, "Requested Segment out of bounds"},
      {"context: unknown id", [&] { return manager_.SearchMessageContext("nope", a1, a1, 1, 1).Error; }, "ID not in use"},
      {"context: bad channel id", [&] { return manager_.SearchMessageContext("run", "%", a1, 1, 1).Error; }, "bad channelId"},
      {"context: bad message id", [&] { return manager_.SearchMessageContext("run", a1, "%", 1, 1).Error; }, "bad messageId"},
      {"context: no such message", [&] { return manager_.SearchMessageContext("run", a1, U(Id(999, 'm')), 1, 1).Error; }, "message not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // The first search under the id is untouched by the second start.
  EXPECT_EQ(manager_.PollSearch("run").Results, 6u);
  // The failed starts must not leave their ids behind, or a corrected second try would be told
  // that the id is in use.
  EXPECT_EQ(manager_.PollSearch("new").Error, "ID is not in use");
  EXPECT_EQ(manager_.PollSearch("nul").Error, "ID is not in use");
  // An aborted answer carries nothing else.
  MessageResults bad = manager_.SearchMessageResults("run", "%", "", 0, 1);
  EXPECT_TRUE(bad.Messages.empty());
  EXPECT_TRUE(log.sink().Contains("search error: invalid orgId"));
  held.AllowAll();
  waiting.StopAll();
}

// Separates a failing query for the neighbours from a missing message. The first context, asked
// around message 1, returns the row after it and so puts that row into the cache. Once the view is
// dropped, that row can still be found as the centre, and only the query around it fails.
TEST_F(SearchManagerTest, ContextQueryFailureIsMessagesNotFound) {
  LogCapture log;
  gate_.AllowAll();
  Start("s");
  ASSERT_TRUE(WaitFinished("s"));
  // The message view of A1 goes away; the message itself is found in the row
  // cache, filled by a first context.
  MessageContext ok = manager_.SearchMessageContext("s", U(kA1), U(MessageId(1)), 0, 1);
  ASSERT_EQ(ok.Error, "");
  ASSERT_EQ(ok.After.size(), 1u);
  ChannelExec(kA1, "drop view " + backend_->channelSchemaName(kA1) + ".vmessage");
  MessageContext failed = manager_.SearchMessageContext("s", U(kA1), U(ok.After[0]->Id), 1, 1);
  EXPECT_EQ(failed.Error, "messages not found");
  EXPECT_TRUE(failed.Before.empty());
  EXPECT_TRUE(failed.After.empty());
  EXPECT_TRUE(log.sink().Contains("EnumerateRowsSimple failed:"));
}

// Follows one id through its whole life. The gate stays closed until the early answers have been
// checked, so "not finished" cannot depend on how fast the task is.
TEST_F(SearchManagerTest, StartPollPageDestroy) {
  Overview first = Start("s");
  EXPECT_FALSE(first.Finished);
  // Not done: the root answers "not yet", the search stays pollable.
  EXPECT_EQ(manager_.SearchMessageResults("s", "", "", 0, 2).Error, "Results not availabe yet");
  EXPECT_EQ(Start("s").Error, "ID is already in use");
  EXPECT_FALSE(manager_.PollSearch("s").Finished);
  gate_.AllowAll();
  ASSERT_TRUE(WaitFinished("s"));

  // The whole search in creation order, in two pages; none twice.
  MessageResults p1 = manager_.SearchMessageResults("s", "", "", 0, 3);
  MessageResults p2 = manager_.SearchMessageResults("s", "", "", 3, 6);
  ASSERT_EQ(p1.Error, "");
  ASSERT_EQ(p2.Error, "");
  std::vector<std::string> all = Texts(p1);
  for (auto& t : Texts(p2)) all.push_back(t);
  // Day 0: A1 (hour 0), B1 (hour 1), B2 (hour 4); day 1: A1, B1; day 2: B1.
  EXPECT_EQ(all, (std::vector<std::string>{"an apple 0", "an apple 0", "an apple 0", "an apple 1",
                                           "an apple 1", "an apple 2"}));
  std::vector<uint64_t> times;
  for (const auto* p : {&p1, &p2}) {
    for (const auto& m : p->Messages) times.push_back(m->Creation_time);
  }
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // Texts repeat across channels ("an apple 0" occurs three times), so they cannot show whether a
  // message was returned twice. Six different creation times can.
  EXPECT_EQ(std::set<uint64_t>(times.begin(), times.end()).size(), 6u);

  // An empty org id with a channel id pages the whole search.
  EXPECT_EQ(Texts(manager_.SearchMessageResults("s", "", U(kB1), 0, 6)), all);
  // Organisation B, and its channel B1.
  MessageResults org = manager_.SearchMessageResults("s", U(kOrgB), "", 0, 4);
  ASSERT_EQ(org.Error, "");
  // Organisation B has 3 + 1 hits, so the range 0 to 4 is exactly everything it holds.
  EXPECT_EQ(org.Messages.size(), 4u);
  // Positions count within the chosen channel, not within the whole search: of B1's three hits, 1
  // to 3 skips "an apple 0" and takes the other two.
  MessageResults channel = manager_.SearchMessageResults("s", U(kOrgB), U(kB1), 1, 3);
  ASSERT_EQ(channel.Error, "");
  EXPECT_EQ(Texts(channel), (std::vector<std::string>{"an apple 1", "an apple 2"}));
  for (const auto& m : channel.Messages) EXPECT_EQ(m->Channel, kB1);

  // Finished stays finished until destroyed; destroying an unknown id changes nothing.
  manager_.DestroySearch("unknown");
  EXPECT_TRUE(manager_.PollSearch("s").Finished);
  manager_.DestroySearch("s");
  EXPECT_EQ(manager_.PollSearch("s").Error, "ID is not in use");
  EXPECT_EQ(manager_.SearchMessageResults("s", "", "", 0, 1).Error, "ID not in use");
  // The id is free again.
  EXPECT_EQ(Start("s").Error, "");
}

TEST_F(SearchManagerTest, Context) {
  // A message of the same time as the hit, in the same channel: in neither list.
  const uint64_t hitTime = kBase + 1 * kDay;  // A1's "an apple 1"
  // Written before the search starts. The text lacks the searched word, so it adds no hit, but it
  // shares the hit's creation time and would show up in a list whose bound included that time.
  WriteMessages(kA1, {{.n = 900, .time = hitTime, .author = 4, .text = "same time"}});
  gate_.AllowAll();
  Start("s");
  ASSERT_TRUE(WaitFinished("s"));
  // A1 holds: apple 0 (day 0), pear, apple 1 (day 1), pear, plum (day 10), "same time".
  const Bytes hit = MessageId(3);
  auto texts = [](const std::vector<std::shared_ptr<client_backend::MessageRow>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r->Text);
    return out;
  };
  struct Case {
    int64_t before, after;
    std::vector<std::string> older, newer;
  };
  // Around the hit lie "an apple 0" and "pear" on the older side, "pear" and "plum" on the newer.
  // A limit of 0 gives an empty list and -1 gives all. With a limit of 1 the older list holds
  // "pear", the nearest message and not the oldest.
  const std::vector<Case> cases = {
      {0, 2, {}, {"pear", "plum"}},
      {-1, 0, {"an apple 0", "pear"}, {}},
      {1, -1, {"pear"}, {"pear", "plum"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.after));
    MessageContext ctx = manager_.SearchMessageContext("s", U(kA1), U(hit), c.before, c.after);
    ASSERT_EQ(ctx.Error, "");
    EXPECT_EQ(texts(ctx.Before), c.older);
    EXPECT_EQ(texts(ctx.After), c.newer);
  }
  // The context needs no finished search and no hit: a message without the word.
  MessageContext plain = manager_.SearchMessageContext("s", U(kA1), U(MessageId(2)), 1, 1);
  EXPECT_EQ(plain.Error, "");
  EXPECT_EQ(texts(plain.Before), std::vector<std::string>{"an apple 0"});
}

// Pages of the root, an organisation and a channel run while the task counts, and a fourth
// task destroys the search; every task is joined.
TEST_F(SearchManagerTest, PagesWhileCountingAndDestroy) {
  Start("s");
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  // The ids are captured by value because the parameters are gone once this function returns,
  // while the thread is still running. Everything else is captured by reference, which holds
  // because the pagers are joined before the test ends.
  auto pager = [&](std::string org, std::string channel) {
    return std::thread([&, org, channel] {
      while (!stop.load()) {
        MessageResults r = manager_.SearchMessageResults("s", org, channel, 0, 1);
        (void)manager_.PollSearch("s");
        answers.fetch_add(1);
        // Ends the pager as soon as it sees that the search was destroyed; other errors, such as
        // results not being ready, are expected while counting and are ignored.
        if (r.Error == "ID not in use") break;
        std::this_thread::yield();  // on a busy machine the counting task still gets its turn
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(pager("", ""));
  threads.push_back(pager(U(kOrgB), ""));
  threads.push_back(pager(U(kOrgB), U(kB1)));
  // Waits for the third arrival, B1, so the search is destroyed in the middle of its count, after
  // organisation A is complete.
  threads.push_back(std::thread([&] {
    ASSERT_TRUE(gate_.WaitArrived(3));
    manager_.DestroySearch("s");
  }));
  // The third arrival is also what the destroying thread waits for, so the search cannot be
  // cancelled before the arrivals awaited here have happened.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(gate_.WaitArrived(i));
    gate_.Allow();
  }
  // If the task passes B1 before the cancellation lands, it goes on to B2; the open gate keeps it
  // from being held there.
  gate_.AllowAll();
  // The destroying thread was pushed last and is joined first. Only then is the search sure to be
  // on the retire list; before that, a count of 0 below could simply mean that nothing had been
  // retired yet.
  threads.back().join();
  threads.pop_back();
  ASSERT_TRUE(Eventually([&] { return manager_.JoinRetiredForTest() == 0; }));
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(manager_.PollSearch("s").Error, "ID is not in use");
}

}  // namespace
}  // namespace quor::search::testing
