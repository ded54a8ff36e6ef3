#include "quorapp/search/time_spans.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quor::search {
namespace {

using Spans = SortedTimeSpans;

TEST(SortedTimeSpans, SumUpMakesRunningTotals) {
  Spans h = {{3, 2}, {5, 0}, {9, 4}};
  h.SumUp();
  EXPECT_EQ(h, (Spans{{3, 2}, {5, 2}, {9, 6}}));
  Spans empty;
  empty.SumUp();
  EXPECT_TRUE(empty.empty());
  Spans wraps = {{1, 0xffffffffu}, {2, 3}};
  wraps.SumUp();
  EXPECT_EQ(wraps, (Spans{{1, 0xffffffffu}, {2, 2}}));
}

TEST(SortedTimeSpans, Merge) {
  struct Case {
    Spans a, b, want;
  };
  const std::vector<Case> cases = {
      {{{5, 2}, {7, 3}}, {{7, 4}, {9, 6}}, {{5, 2}, {7, 7}, {9, 9}}},
      {{{7, 4}, {9, 6}}, {{5, 2}, {7, 3}}, {{5, 2}, {7, 7}, {9, 9}}},
      {{{5, 2}, {7, 3}}, {}, {{5, 2}, {7, 3}}},
      {{}, {{5, 2}, {7, 3}}, {{5, 2}, {7, 3}}},
      {{}, {}, {}},
      // Disjoint days, interleaved and one after the other.
      {{{1, 1}, {3, 4}}, {{2, 2}, {4, 3}}, {{1, 1}, {2, 3}, {3, 6}, {4, 7}}},
      {{{1, 1}, {2, 2}}, {{8, 5}, {9, 6}}, {{1, 1}, {2, 2}, {8, 7}, {9, 8}}},
  };
  for (const auto& c : cases) {
    const Spans a = c.a, b = c.b;
    const Spans got = a.Merge(b);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(a, c.a);  // inputs unchanged
    EXPECT_EQ(b, c.b);
  }
}

TEST(SortedTimeSpans, SegmentToTimestamps) {
  // 9 results: 3 on day 19000, 2 on day 19001, 4 on day 19005.
  const Spans h = {{19000, 3}, {19001, 5}, {19005, 9}};
  struct Case {
    Spans h;
    ResultSegment segment;
    DaySpan want;
  };
  const std::vector<Case> cases = {
      // The worked example: days 19001 to 19005, the indices 3 to 8.
      {h, {4, 7}, {19000, 19005, {3, 9}}},
      // The first day, counted from day 0.
      {h, {0, 1}, {0, 19000, {0, 3}}},
      {h, {0, 9}, {0, 19005, {0, 9}}},
      {h, {3, 5}, {19000, 19001, {3, 5}}},
      {h, {8, 9}, {19001, 19005, {5, 9}}},
      // Beyond the total: the covered segment ends at the total, short of stop.
      {h, {5, 10}, {19001, 19005, {5, 9}}},
      {h, {9, 10}, {19005, 19005, {9, 9}}},
      // Empty segments and an empty histogram are passed back unchanged.
      {h, {4, 4}, {0, 0, {4, 4}}},
      {h, {20, 20}, {0, 0, {20, 20}}},
      {{}, {0, 3}, {0, 0, {0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.segment.start << "," << c.segment.stop << ")");
    EXPECT_EQ(c.h.SegmentToTimestamps(c.segment), c.want);
  }
}

std::shared_ptr<client_backend::MessageRow> Row(uint64_t time, std::string parent, std::string id) {
  auto row = std::make_shared<client_backend::MessageRow>();
  row->Creation_time = time;
  row->Parent = std::move(parent);
  row->Id = std::move(id);
  return row;
}

std::vector<std::string> Ids(const SortedMessages& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->Id);
  return out;
}

TEST(SortedMessages, MergeByTimeThenParentKeepingAFirst) {
  struct Case {
    SortedMessages a, b;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{Row(1, "p", "a1"), Row(5, "p", "a5")},
       {Row(3, "p", "b3"), Row(9, "p", "b9")},
       {"a1", "b3", "a5", "b9"}},
      // Equal times: the smaller Parent first, bytes compared without sign.
      {{Row(4, "\x80", "a")}, {Row(4, "\x01", "b")}, {"b", "a"}},
      {{Row(4, "k1", "a")}, {Row(4, "k2", "b")}, {"a", "b"}},
      {{Row(4, "k2", "a")}, {Row(4, "k1", "b")}, {"b", "a"}},
      // Equal Parent (one message found twice): a before b.
      {{Row(4, "k", "a1"), Row(4, "k", "a2")}, {Row(4, "k", "b1")}, {"a1", "a2", "b1"}},
      {{Row(4, "k", "a1")}, {Row(4, "k", "b1"), Row(4, "k", "b2")}, {"a1", "b1", "b2"}},
      {{}, {Row(1, "", "b")}, {"b"}},
      {{Row(1, "", "a")}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    const auto a_before = Ids(c.a);
    const auto b_before = Ids(c.b);
    EXPECT_EQ(Ids(c.a.Merge(c.b)), c.want);
    EXPECT_EQ(Ids(c.a), a_before);
    EXPECT_EQ(Ids(c.b), b_before);
  }
}

TEST(SortedMessages, Reverse) {
  SortedMessages list = {Row(1, "", "x"), Row(2, "", "y"), Row(3, "", "z")};
  list.Reverse();
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"z", "y", "x"}));
  SortedMessages empty;
  empty.Reverse();
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace quor::search
