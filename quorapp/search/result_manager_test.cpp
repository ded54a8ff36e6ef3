#include "quorapp/search/result_manager.h"

#include "quorapp/search/search_error.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::search {
namespace {

using quor::testing::CaptureSink;
using quor::testing::LogCapture;

constexpr uint64_t kDayMs = 86400000;

// A leaf with fixed results: a number of rows per day. Its rows are named
// "<name>:<day>:<k>" and lie k milliseconds into their day, all under the session key
// `name`. It counts its calls and can be told to fail, or to hand out more or fewer rows
// than it counts.
class FakeLeaf : public ResultManager {
 public:
  FakeLeaf(std::string name, std::map<TimeT, SumT> per_day)
      : name_(std::move(name)), per_day_(std::move(per_day)) {}

  Result<search::SortedTimeSpans> SortedTimeSpans() override {
    ++count_calls;
    if (fail) return Fail(*fail);
    search::SortedTimeSpans h;
    for (const auto& [day, n] : per_day_) h.push_back({day, n});
    h.SumUp();
    return h;
  }

  Result<SortedMessages> ResultsForTimespan(TimeT from, TimeT to) override {
    ++row_calls;
    asked.emplace_back(from, to);
    if (fail) return Fail(*fail);
    SortedMessages out;
    for (const auto& [day, n] : per_day_) {
      if (day <= from || day > to) continue;
      const int rows = static_cast<int>(n) + row_delta;
      for (int k = 0; k < rows; ++k) out.push_back(Row(day, k));
    }
    return out;
  }

  std::shared_ptr<client_backend::MessageRow> Row(TimeT day, int k) const {
    auto row = std::make_shared<client_backend::MessageRow>();
    row->Creation_time = (day - 1) * kDayMs + static_cast<uint64_t>(k);
    row->Parent = name_;
    row->Id = name_ + ":" + std::to_string(day) + ":" + std::to_string(k);
    return row;
  }
  // Every row the leaf holds, in its order.
  SortedMessages All() const {
    SortedMessages out;
    for (const auto& [day, n] : per_day_) {
      for (SumT k = 0; k < n; ++k) out.push_back(Row(day, static_cast<int>(k)));
    }
    return out;
  }

  std::atomic<int> count_calls{0};
  std::atomic<int> row_calls{0};
  std::vector<std::pair<TimeT, TimeT>> asked;
  std::optional<Error> fail;
  int row_delta = 0;

 private:
  std::string name_;
  std::map<TimeT, SumT> per_day_;
};

// An inner manager over fixed children. `cancel_after` cancels the search once that many
// children have been counted.
class FakeInner : public GenericResultManager, public ChildManager {
 public:
  FakeInner(std::vector<std::shared_ptr<FakeLeaf>> children, bool cache)
      : GenericResultManager(*this, cache), children_(std::move(children)) {}

  bool Canceled() const override {
    if (cancelled) return true;
    if (cancel_after < 0) return false;
    int counted = 0;
    for (const auto& c : children_) counted += c->count_calls > 0 ? 1 : 0;
    return counted >= cancel_after;
  }
  std::shared_ptr<ResultManager> Child(size_t i) override { return children_[i]; }
  size_t Len() const override { return children_.size(); }

  std::atomic<bool> cancelled{false};
  int cancel_after = -1;

 private:
  std::vector<std::shared_ptr<FakeLeaf>> children_;
};

std::vector<std::string> PageIds(const SortedMessages& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->Id);
  return out;
}

// Three channels with gaps between their days: 9 results on days 10 to 40.
struct ThreeChildren : ::testing::Test {
  std::shared_ptr<FakeLeaf> a =
      std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{10, 2}, {20, 1}});
  std::shared_ptr<FakeLeaf> b = std::make_shared<FakeLeaf>("b", std::map<TimeT, SumT>{{15, 3}});
  std::shared_ptr<FakeLeaf> c =
      std::make_shared<FakeLeaf>("c", std::map<TimeT, SumT>{{30, 2}, {40, 1}});
  FakeInner root{{a, b, c}, true};

  // All nine in time order: the expected pages are cut from it.
  std::vector<std::string> AllInTimeOrder() {
    SortedMessages all = a->All();
    for (auto& m : b->All()) all.push_back(m);
    for (auto& m : c->All()) all.push_back(m);
    std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return x->Creation_time < y->Creation_time;
    });
    return PageIds(all);
  }
};

TEST_F(ThreeChildren, SegmentsAcrossChildren) {
  const auto all = AllInTimeOrder();
  struct Case {
    SumT start, stop;
  };
  for (const Case& s : std::vector<Case>{{0, 9}, {0, 1}, {2, 6}, {4, 5}, {5, 8}, {8, 9}, {3, 3}}) {
    SCOPED_TRACE(::testing::Message() << "[" << s.start << "," << s.stop << ")");
    auto page = root.ResultsForSegment(s.start, s.stop);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(PageIds(*page), std::vector<std::string>(all.begin() + s.start, all.begin() + s.stop));
  }
  EXPECT_EQ(root.Results(), 9u);
  EXPECT_TRUE(root.Done());
}

// Only the days a page touches are fetched: [0, 1) asks for days (0, 10].
TEST_F(ThreeChildren, FetchesOnlyTheDaysOfThePage) {
  ASSERT_TRUE(root.ResultsForSegment(0, 1));
  for (const auto& leaf : {a, b, c}) {
    ASSERT_EQ(leaf->asked.size(), 1u);
    EXPECT_EQ(leaf->asked[0], (std::pair<TimeT, TimeT>{0, 10}));
  }
  ASSERT_TRUE(root.ResultsForSegment(5, 6));  // days (15, 20]
  EXPECT_EQ(a->asked.back(), (std::pair<TimeT, TimeT>{15, 20}));
}

TEST_F(ThreeChildren, SegmentErrors) {
  LogCapture log;
  struct Case {
    SumT start, stop;
    std::string error;
  };
  for (const Case& s : std::vector<Case>{{5, 10, "Requested Segment out of bounds"},
                                         {9, 10, "Requested Segment out of bounds"},
                                         {0, 100, "Requested Segment out of bounds"}}) {
    auto page = root.ResultsForSegment(s.start, s.stop);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Text(), s.error);
    EXPECT_TRUE(IsSearchError(page.error()));
  }
  EXPECT_EQ(a->row_calls, 0);
}

// A segment whose start is above its stop is refused before anything is counted.
TEST_F(ThreeChildren, StartAboveStopRefusedAtOnce) {
  LogCapture log;
  auto page = root.ResultsForSegment(3, 2);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "Requested Segment out of bounds");
  EXPECT_EQ(a->count_calls + b->count_calls + c->count_calls, 0);
  EXPECT_FALSE(root.Done());
}

TEST(GenericResultManager, EmptySegmentAndEmptySearch) {
  LogCapture log;
  auto none = std::make_shared<FakeLeaf>("z", std::map<TimeT, SumT>{});
  FakeInner root({none}, true);
  auto empty = root.ResultsForSegment(0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto page = root.ResultsForSegment(0, 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "ResultsForTimespan returned too few results");
}

TEST(GenericResultManager, ChildWithoutResultsNotAskedOnceDone) {
  auto full = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{3, 2}});
  auto none = std::make_shared<FakeLeaf>("z", std::map<TimeT, SumT>{});
  FakeInner root({none, full}, true);
  // Before the count every child is asked.
  ASSERT_TRUE(root.ResultsForTimespan(0, 5));
  EXPECT_EQ(none->row_calls, 1);
  ASSERT_TRUE(root.BuildCache());
  ASSERT_TRUE(root.Done());
  auto page = root.ResultsForSegment(0, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 2u);
  EXPECT_EQ(none->row_calls, 1);
  EXPECT_EQ(full->row_calls, 2);
}

TEST(GenericResultManager, RowsOtherThanCounted) {
  auto leaf = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{3, 2}, {4, 3}, {6, 1}});
  FakeInner root({leaf}, true);
  // [3, 5) covers day 4 only: 3 rows counted.
  leaf->row_delta = -1;
  {
    LogCapture log;
    auto page = root.ResultsForSegment(3, 5);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Text(), "ResultsForTimespan returned too few results");
    EXPECT_TRUE(IsSearchError(page.error()));
  }
  leaf->row_delta = 1;
  LogCapture log(CaptureSink::Form::kBody);
  auto page = root.ResultsForSegment(3, 5);
  ASSERT_TRUE(page) << page.error().Text();
  // Cut at the same places: the second and third row of the day.
  EXPECT_EQ(PageIds(*page), (std::vector<std::string>{"a:4:1", "a:4:2"}));
  EXPECT_EQ(log.sink().Count("warning: ResultsForTimespan results: 4 expected: 3"), 1);
}

TEST(GenericResultManager, FailingChildLeavesNothingCached) {
  LogCapture log;
  auto first = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{3, 2}});
  auto second = std::make_shared<FakeLeaf>("b", std::map<TimeT, SumT>{{4, 1}});
  const Error disk = Error::New("disk I/O error");
  second->fail = disk;
  FakeInner root({first, second}, true);

  auto built = root.BuildCache();
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error() == disk);  // passed on unchanged
  EXPECT_TRUE(root.Done());
  EXPECT_EQ(root.Results(), 2u);

  // Nothing cached: the next request counts again, and then keeps what it counted.
  second->fail.reset();
  auto h = root.SortedTimeSpans();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (search::SortedTimeSpans{{3, 2}, {4, 3}}));
  EXPECT_EQ(first->count_calls, 2);
  ASSERT_TRUE(root.SortedTimeSpans());
  EXPECT_EQ(first->count_calls, 2);
  EXPECT_EQ(root.Results(), 3u);
}

TEST(GenericResultManager, CancelledBeforeTheSecondChild) {
  LogCapture log;
  auto first = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{3, 2}});
  auto second = std::make_shared<FakeLeaf>("b", std::map<TimeT, SumT>{{4, 1}});
  FakeInner root({first, second}, true);
  root.cancel_after = 1;
  auto built = root.BuildCache();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "Search cancelled");
  EXPECT_TRUE(IsSearchError(built.error()));
  EXPECT_TRUE(root.Done());
  EXPECT_EQ(root.Results(), 2u);
  EXPECT_EQ(second->count_calls, 0);
}

TEST(GenericResultManager, CachingCountsOnceOthersEachTime) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "caching" : "not caching");
    auto leaf = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{3, 2}, {5, 1}});
    FakeInner manager({leaf}, cache);
    ASSERT_TRUE(manager.BuildCache());
    ASSERT_TRUE(manager.BuildCache());  // done: no count
    ASSERT_TRUE(manager.SortedTimeSpans());
    ASSERT_TRUE(manager.ResultsForSegment(0, 3));
    EXPECT_EQ(leaf->count_calls, cache ? 1 : 3);
    EXPECT_EQ(manager.Results(), 3u);
  }
}

// Counting inside a tree: an inner manager is the child of another.
TEST(GenericResultManager, NestedManagersMergeUpTheTree) {
  auto a = std::make_shared<FakeLeaf>("a", std::map<TimeT, SumT>{{2, 1}, {9, 2}});
  auto b = std::make_shared<FakeLeaf>("b", std::map<TimeT, SumT>{{2, 2}});

  class Outer : public GenericResultManager, public ChildManager {
   public:
    explicit Outer(std::shared_ptr<ResultManager> inner)
        : GenericResultManager(*this, true), inner_(std::move(inner)) {}
    bool Canceled() const override { return false; }
    std::shared_ptr<ResultManager> Child(size_t) override { return inner_; }
    size_t Len() const override { return 1; }

   private:
    std::shared_ptr<ResultManager> inner_;
  };
  auto inner = std::make_shared<FakeInner>(std::vector<std::shared_ptr<FakeLeaf>>{a, b}, false);
  Outer root(inner);
  auto page = root.ResultsForSegment(0, 5);
  ASSERT_TRUE(page) << page.error().Text();
  // Day 2: a's row, then b's two (a is the earlier child); then a's two of day 9.
  EXPECT_EQ(PageIds(*page), (std::vector<std::string>{"a:2:0", "b:2:0", "b:2:1", "a:9:0", "a:9:1"}));
  EXPECT_TRUE(inner->Done());
  EXPECT_EQ(inner->Results(), 5u);
}

// Page requests while the search task counts: each sees either no count yet or a whole
// one, and the count ends once.
TEST(GenericResultManager, PagesWhileCounting) {
  std::vector<std::shared_ptr<FakeLeaf>> leaves;
  for (int i = 0; i < 20; ++i) {
    leaves.push_back(std::make_shared<FakeLeaf>("l" + std::to_string(i),
                                                std::map<TimeT, SumT>{{TimeT(i + 1), 3}}));
  }
  FakeInner root(leaves, true);
  std::thread task([&] { ASSERT_TRUE(root.BuildCache()); });
  for (int k = 0; k < 50; ++k) {
    auto page = root.ResultsForSegment(0, 60);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->size(), 60u);
    (void)root.Results();
  }
  task.join();
  EXPECT_EQ(root.Results(), 60u);
}

}  // namespace
}  // namespace quor::search
