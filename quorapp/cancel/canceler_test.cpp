#include "quorapp/cancel/canceler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quor::cancel {
namespace {

enum Op { kAdd, kCancel, kClear };

// What the registry holds for one id, found out from the outside.
struct State {
  bool pending = false;     // in pset: the next AddAttachment returns kAlreadyCancelled
  bool registered = false;  // in amap: a Cancel reaches the worker's event
  bool set = false;         // the worker's event (from the last kRegistered add) is set
  bool operator==(const State&) const = default;
};
const State kIdle{};
const State kPending{true, false, false};
const State kRegisteredUnset{false, true, false};
const State kRegisteredSet{false, true, true};

std::string Name(const State& s) {
  if (s == kIdle) return "idle";
  if (s == kPending) return "cancel pending";
  if (s == kRegisteredUnset) return "registered";
  if (s == kRegisteredSet) return "registered, cancelled";
  return std::string("pending=") + (s.pending ? "1" : "0") +
         " registered=" + (s.registered ? "1" : "0") + " set=" + (s.set ? "1" : "0");
}

constexpr std::string_view kId = "attachment-\x00\xff";

// Applies `ops` to `c` for kId; `held` ends as the event of the last kRegistered add.
std::vector<AddResult> Apply(Canceler& c, const std::vector<Op>& ops, Event& held) {
  std::vector<AddResult> results;
  for (Op op : ops) {
    switch (op) {
      case kAdd: {
        auto [event, result] = c.AddAttachment(kId);
        results.push_back(result);
        if (result == AddResult::kRegistered) held = event;
        break;
      }
      case kCancel:
        c.Cancel(kId);
        break;
      case kClear:
        c.ClearAttachment(kId);
        break;
    }
  }
  return results;
}

// The state after `ops`, found with two probes that each change it, on two registries fed
// the same operations.
State StateAfter(const std::vector<Op>& ops) {
  State s;
  {
    auto c = NewCanceler();
    Event held;
    Apply(*c, ops, held);
    s.pending = c->AddAttachment(kId).second == AddResult::kAlreadyCancelled;
  }
  {
    auto c = NewCanceler();
    Event held;
    Apply(*c, ops, held);
    s.set = held.IsSet();
    // Registered: the cancel is taken by the registration and the next add is not refused.
    if (!s.pending) {
      c->Cancel(kId);
      s.registered = c->AddAttachment(kId).second == AddResult::kRegistered;
    }
  }
  if (!s.registered) s.set = false;  // an event of a registration that is gone
  return s;
}

// The transition table, row by row: from each state (set up by the operations that lead
// there), one operation, the state it leads to and what the worker sees.
TEST(CancelerTest, TransitionTable) {
  struct Row {
    const char* from_name;
    std::vector<Op> from;
    Op op;
    State to;
    // For kAdd: the result. For the others: whether the worker's event is set afterwards.
    AddResult add_result = AddResult::kRegistered;
    bool event_set = false;
  };
  const std::vector<Op> idle = {}, pending = {kCancel}, registered = {kAdd},
                        cancelled = {kAdd, kCancel};
  const Row rows[] = {
      {"idle", idle, kCancel, kPending},
      {"cancel pending", pending, kCancel, kPending},
      {"cancel pending", pending, kAdd, kIdle, AddResult::kAlreadyCancelled},
      {"idle", idle, kAdd, kRegisteredUnset, AddResult::kRegistered},
      {"registered", registered, kCancel, kRegisteredSet, AddResult::kRegistered, true},
      {"registered, cancelled", cancelled, kCancel, kRegisteredSet, AddResult::kRegistered, true},
      {"registered", registered, kClear, kIdle, AddResult::kRegistered, false},
      {"registered, cancelled", cancelled, kClear, kIdle, AddResult::kRegistered, true},
      {"idle", idle, kClear, kIdle},
      {"cancel pending", pending, kClear, kPending},
  };
  const char* op_names[] = {"AddAttachment", "Cancel", "ClearAttachment"};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from_name) + " + " + op_names[r.op]);
    ASSERT_EQ(Name(StateAfter(r.from)), r.from_name);  // the set-up is what the row says
    std::vector<Op> ops = r.from;
    ops.push_back(r.op);
    EXPECT_EQ(Name(StateAfter(ops)), Name(r.to));

    auto c = NewCanceler();
    Event held;
    std::vector<AddResult> results = Apply(*c, ops, held);
    if (r.op == kAdd) {
      EXPECT_EQ(results.back(), r.add_result);
    } else {
      EXPECT_EQ(held.IsSet(), r.event_set);
    }
  }
}

TEST(CancelerTest, CancelBeforeTheWorkerTakesTheRow) {
  auto c = NewCanceler();
  c->Cancel("a");
  c->Cancel("a");
  auto [event, result] = c->AddAttachment("a");
  EXPECT_EQ(result, AddResult::kAlreadyCancelled);
  EXPECT_FALSE(event.IsSet());  // the absent event
  EXPECT_FALSE(Event().IsSet());
  // Result 2 took the id out of the pending set: the next transfer of it runs.
  auto [again, again_result] = c->AddAttachment("a");
  EXPECT_EQ(again_result, AddResult::kRegistered);
  EXPECT_FALSE(again.IsSet());
}

TEST(CancelerTest, IdsAreComparedByteForByte) {
  auto c = NewCanceler();
  const std::string with_nul("a\0b", 3);
  auto [e1, r1] = c->AddAttachment(with_nul);
  auto [e2, r2] = c->AddAttachment("a");
  c->Cancel(with_nul);
  EXPECT_TRUE(e1.IsSet());
  EXPECT_FALSE(e2.IsSet());
  c->Cancel("A");
  EXPECT_EQ(c->AddAttachment("A").second, AddResult::kAlreadyCancelled);
}

// The worker still holds its event after the registry forgets the transfer.
TEST(CancelerTest, SetEventSurvivesClearAttachment) {
  auto c = NewCanceler();
  Event event = c->AddAttachment("a").first;
  EXPECT_FALSE(event.IsSet());
  c->Cancel("a");
  c->ClearAttachment("a");
  c.reset();  // the registry itself may go too
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Token().stop_requested());
}

// Re-registering an id replaces its signal: a cancel reaches the newest transfer only.
TEST(CancelerTest, AddingAgainReplacesTheRegistration) {
  auto c = NewCanceler();
  Event old_event = c->AddAttachment("a").first;
  Event new_event = c->AddAttachment("a").first;
  c->Cancel("a");
  EXPECT_FALSE(old_event.IsSet());
  EXPECT_TRUE(new_event.IsSet());
}

// Workers and cancellers on many threads at once (run under ThreadSanitizer too). Each
// worker owns its ids; a cancel either reaches its registration or waits as pending. The
// cancellers start first, and the workers go on past their rounds until some cancel has
// met one of them: on a fast machine the rounds alone can end before a canceller runs.
TEST(CancelerTest, ConcurrentUse) {
  auto c = NewCanceler();
  constexpr int kWorkers = 4, kCancellers = 3, kRounds = 2000, kIds = 8;
  constexpr int kMaxRounds = 10'000'000;  // a canceller that never meets a worker fails
  std::atomic<int> seen_set{0}, skipped{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> cancellers, workers;
  for (int k = 0; k < kCancellers; ++k) {
    cancellers.emplace_back([&, k] {
      for (int i = 0; !stop.load(); ++i)
        c->Cancel("id-" + std::to_string((i * 7 + k) % (kWorkers * kIds)));
    });
  }
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kMaxRounds && (i < kRounds || seen_set + skipped == 0); ++i) {
        const std::string id = "id-" + std::to_string(w * kIds + i % kIds);
        auto [event, result] = c->AddAttachment(id);
        if (result == AddResult::kAlreadyCancelled) {
          ++skipped;
          continue;
        }
        for (int chunk = 0; chunk < 3; ++chunk) {
          if (event.IsSet()) {
            ++seen_set;
            break;
          }
        }
        const bool was_set = event.IsSet();
        c->ClearAttachment(id);
        if (was_set) {
          EXPECT_TRUE(event.IsSet());  // once set, stays set
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  stop = true;
  for (std::thread& t : cancellers) t.join();
  EXPECT_GT(seen_set + skipped, 0);
  // Every worker cleared what it registered: a cancel of any id now waits as pending.
  for (int i = 0; i < kWorkers * kIds; ++i) {
    const std::string id = "id-" + std::to_string(i);
    c->Cancel(id);
    EXPECT_EQ(c->AddAttachment(id).second, AddResult::kAlreadyCancelled) << id;
  }
}

}  // namespace
}  // namespace quor::cancel
