/*
 * Checks the cache's order, eviction and look-up in three ways. Scripted sequences run through
 * Apply and are compared with a hand-written list of surviving names, once with locking and once
 * without. A long run of seeded random operations goes to the cache and to ReferenceLRU side by
 * side, and both must agree after every step. Last, four threads share one locked cache, where
 * just the size bound and the match of name and value can be asserted until the threads are
 * joined.
 */
#include "quorlib/lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::lru {
namespace {

using Names = std::vector<std::string>;

// One step of a sequence: '+' puts the name, '?' gets it, '-' deletes it.
struct Op {
  char kind;
  std::string name;
};

struct SequenceCase {
  const char* title;
  int64_t size;
  std::vector<Op> ops;
  Names want;  // oldest first
};

// Puts store 1, 2, 3 and so on in the order they occur, so a repeated name gets a new value. The
// function returns void because FAIL() needs that; it ends Apply alone, and the calling test goes
// on to its own checks.
void Apply(LRU<int>& cache, const std::vector<Op>& ops) {
  int value = 0;
  for (const auto& op : ops) {
    switch (op.kind) {
      case '+':
        cache.Put(op.name, ++value);
        break;
      case '?':
        (void)cache.Get(op.name);
        break;
      case '-':
        cache.Delete(op.name);
        break;
      default:
        FAIL() << "bad op " << op.kind;
    }
  }
}

// Names a case by its title in test output.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.title; }

class LRUSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(LRUSequenceTest, LeavesExpectedEntries) {
  const auto& c = GetParam();
  // Both modes run on a single thread here, so this shows that locking does not change the
  // results, not that it excludes other threads.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    LRU<int> cache(c.size, locked);
    Apply(cache, c.ops);
    EXPECT_EQ(cache.Names(), c.want);
    EXPECT_EQ(cache.Len(), c.want.size());
    // Exactly the expected names are found; no entry hides under another name (the
    // empty name included).
    for (const char* name : {"", "a", "b", "c", "d", "z"}) {
      // The elements are std::string, so this compares text and not the pointer. "z" is in no
      // expected list and must be absent in every case.
      bool want = std::find(c.want.begin(), c.want.end(), name) != c.want.end();
      EXPECT_EQ(cache.Get(name).has_value(), want) << "name '" << name << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LRUSequenceTest,
    ::testing::Values(
        SequenceCase{
            "oldest dropped when full", 2, {{'+', "a"}, {'+', "b"}, {'+', "c"}}, {"b", "c"}},
        SequenceCase{"put again makes newer",
                     2,
                     {{'+', "a"}, {'+', "b"}, {'+', "a"}, {'+', "c"}},
                     {"a", "c"}},
        SequenceCase{"get does not make newer",
                     2,
                     {{'+', "a"}, {'+', "b"}, {'?', "a"}, {'+', "c"}},
                     {"b", "c"}},
        SequenceCase{"delete newest then put",
                     3,
                     {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'-', "c"}, {'+', "d"}},
                     {"a", "b", "d"}},
        SequenceCase{"delete oldest then put",
                     3,
                     {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'-', "a"}, {'+', "d"}},
                     {"b", "c", "d"}},
        SequenceCase{"delete middle then put",
                     3,
                     {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'-', "b"}, {'+', "d"}},
                     {"a", "c", "d"}},
        SequenceCase{"delete only entry", 3, {{'+', "a"}, {'-', "a"}}, {}},
        SequenceCase{"delete absent", 2, {{'+', "a"}, {'-', "z"}}, {"a"}},
        SequenceCase{"delete from empty", 2, {{'-', "a"}}, {}},
        SequenceCase{"delete twice",
                     3,
                     {{'+', "a"}, {'+', "b"}, {'-', "b"}, {'-', "b"}, {'+', "c"}},
                     {"a", "c"}},
        SequenceCase{
            "empty name is a name", 2, {{'+', ""}, {'+', "a"}, {'-', ""}, {'+', "b"}}, {"a", "b"}},
        SequenceCase{"size one", 1, {{'+', "a"}, {'+', "b"}}, {"b"}},
        SequenceCase{"size zero keeps nothing", 0, {{'+', "a"}}, {}},
        SequenceCase{"negative size keeps nothing", -1, {{'+', "a"}, {'+', "b"}}, {}}),
    [](const auto& info) {
      // GoogleTest does not accept spaces in a parameterised test name, and names within a suite
      // must differ, so titles must stay unique after this replacement.
      std::string name = info.param.title;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The second put of "a" moves it behind "b" and replaces "1", so names and values both read oldest
// first as b=2, a=3.
TEST(LRU, ValuesFollowNamesAndLatestPutWins) {
  LRU<std::string> cache(3, false);
  cache.Put("a", "1");
  cache.Put("b", "2");
  cache.Put("a", "3");
  EXPECT_EQ(cache.Names(), (Names{"b", "a"}));
  EXPECT_EQ(cache.Values(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(cache.Get("a"), "3");
  EXPECT_EQ(cache.Get("c"), std::nullopt);
}

// The cache against a plain ordered list fed the same random operations.
class ReferenceLRU {
 public:
  explicit ReferenceLRU(int64_t size) : size_(size) {}
  // Deleting first makes a repeated name the newest entry and keeps it from evicting another: at
  // size 2, [a, b] becomes [b, a] with nothing dropped. A new name at that size gives three
  // entries, and the front one goes.
  void Put(const std::string& name, int value) {
    Delete(name);
    entries_.emplace_back(name, value);
    if (static_cast<int64_t>(entries_.size()) > size_) entries_.erase(entries_.begin());
  }
  std::optional<int> Get(const std::string& name) const {
    for (const auto& [n, v] : entries_) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  void Delete(const std::string& name) {
    std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
  }
  // Selects by text order, not by age: "" removes at most the empty name, while "f", the greatest
  // name the random test uses, clears the model.
  size_t DeleteUpTo(const std::string& last) {
    return std::erase_if(entries_, [&](const auto& e) { return e.first <= last; });
  }
  Names AllNames() const {
    Names out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  std::vector<int> AllValues() const {
    std::vector<int> out;
    for (const auto& e : entries_) out.push_back(e.second);
    return out;
  }

 private:
  int64_t size_;
  std::vector<std::pair<std::string, int>> entries_;
};

// Seven names against sizes from 1 to 10 cover both constant eviction and none at all, since size
// 10 can never fill.
TEST(LRU, MatchesReferenceModelUnderRandomOperations) {
  const std::vector<std::string> names = {"", "a", "b", "c", "d", "e", "f"};
  for (int64_t size : {1, 2, 3, 5, 10}) {
    SCOPED_TRACE(size);
    // A fixed seed for each size makes a failure repeat at the same step.
    std::mt19937 rng(static_cast<uint32_t>(1234 + size));
    std::uniform_int_distribution<size_t> pick_name(0, names.size() - 1);
    // Of the 13 equally likely draws, 0-4 put, 5-6 call PutUnless, 7-9 get, 10-11 delete and 12
    // calls DeleteIf.
    std::uniform_int_distribution<int> pick_op(0, 12);
    LRU<int> cache(size, false);
    ReferenceLRU model(size);
    using Stored = LRU<int>::Stored;
    for (int step = 0; step < 3000; ++step) {
      const std::string& name = names[pick_name(rng)];
      int op = pick_op(rng);
      if (op < 5) {
        cache.Put(name, step);
        model.Put(name, step);
      } else if (op < 7) {
        // PutUnless keeps an entry whose value is odd: the model's Put otherwise.
        auto old = model.Get(name);
        // Worked out from the model before it changes. An absent name evicts only if the model is
        // already full: with size 3 and three entries the answer is kAddedDropOldest, with two it
        // is kAdded. Values are step numbers and so never negative, which lets `% 2 == 1` find
        // every odd one.
        Stored want = old ? ((*old % 2 == 1) ? Stored::kKept : Stored::kReplaced)
                          : (static_cast<int64_t>(model.AllNames().size()) == size
                                 ? Stored::kAddedDropOldest
                                 : Stored::kAdded);
        if (want != Stored::kKept) model.Put(name, step);
        ASSERT_EQ(cache.PutUnless(name, step, [](int v) { return v % 2 == 1; }), want)
            << "step " << step;
      } else if (op < 10) {
        ASSERT_EQ(cache.Get(name), model.Get(name)) << "step " << step;
      } else if (op < 12) {
        cache.Delete(name);
        model.Delete(name);
      } else {
        // DeleteIf of the names up to this one.
        const size_t removed = model.DeleteUpTo(name);
        ASSERT_EQ(cache.DeleteIf([&](std::string_view n) { return n <= name; }), removed)
            << "step " << step;
      }
      // Comparing the whole order after each step catches a wrong move at the operation that
      // caused it, not at some later eviction.
      ASSERT_EQ(cache.Names(), model.AllNames()) << "step " << step;
      ASSERT_EQ(cache.Values(), model.AllValues()) << "step " << step;
    }
  }
}

// Many threads on one locked cache; the sanitizers report any fault. Every value records
// the name it was put under, so a torn entry would show.
TEST(LRU, LockedCacheUnderConcurrentUse) {
  static constexpr int64_t kSize = 16;
  LRU<std::pair<std::string, int>> cache(kSize, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 4000; ++i) {
        // Forty names compete for 16 places, so puts keep evicting entries that other threads are
        // reading or deleting.
        std::string name = "k" + std::to_string(rng() % 40);
        switch (rng() % 5) {
          case 0:
          case 1:
            cache.Put(name, {name, i});
            break;
          case 2:
            cache.Delete(name);
            break;
          case 3: {
            auto v = cache.Get(name);
            if (v) {
              // The entry may vanish or be replaced at any moment, so absence is accepted, but a
              // value that is found must carry the name it was asked for.
              EXPECT_EQ(v->first, name);
            }
            break;
          }
          default: {
            // Names and Values take the lock separately, and other threads may write between the
            // two calls. The lists therefore cannot be compared with each other here, only with
            // the size bound.
            auto names = cache.Names();
            EXPECT_LE(static_cast<int64_t>(names.size()), kSize);
            auto values = cache.Values();
            EXPECT_LE(static_cast<int64_t>(values.size()), kSize);
          }
        }
      }
    });
  }
  // After the join nothing else changes the cache, so names and values can be matched entry by
  // entry below.
  for (auto& th : threads) th.join();
  auto names = cache.Names();
  auto values = cache.Values();
  ASSERT_EQ(names.size(), values.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(values[i].first, names[i]);
    EXPECT_EQ(cache.Get(names[i]), values[i]);
  }
}

}  // namespace
}  // namespace quor::lru
