/*
 * Exercises the process-wide registry through its public functions: how Set picks between a
 * variable's text and the default, what Get and MustGet answer for absent and empty values, when
 * the generation number moves, and how one writer and several readers get along. The registry
 * outlives a single test, so the fixture empties it before and after each one and unsets the
 * environment variable the tests share.
 */
#include "quorlib/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override {
    ResetForTest();
    unsetenv(kVar);
  }
  static constexpr const char* kVar = "QUOR_CONFIG_TEST_VARIABLE";
};

TEST_F(ConfigTest, GetOfAbsentKeyIsNotFound) { EXPECT_EQ(Get("QuorServHost"), std::nullopt); }

TEST_F(ConfigTest, LaterSetReplacesValue) {
  Set("QuorServHost", "", "one.example");
  Set("QuorServHost", "", "two.example");
  EXPECT_EQ(Get("QuorServHost"), "two.example");
  EXPECT_EQ(MustGet("QuorServHost"), "two.example");
}

TEST_F(ConfigTest, MustGetOfEmptyValueIsEmptyAndKeepsRunning) {
  Set("QuorCurrentVersion", "", "");
  EXPECT_EQ(MustGet("QuorCurrentVersion"), "");
  EXPECT_EQ(Get("QuorCurrentVersion"), std::optional<std::string>(""));
}

// Readers that keep values rely on the number changing with every change, also a Set of
// the value already stored and the removal of every key.
TEST_F(ConfigTest, GenerationChangesWithEveryChange) {
  const uint64_t start = Generation();
  EXPECT_EQ(Generation(), start);
  // A read, here of an absent key, must leave the number alone, or readers would drop values that
  // are still good.
  Get("QuorServHost");
  EXPECT_EQ(Generation(), start);
  Set("QuorServHost", "", "one.example");
  const uint64_t after_set = Generation();
  EXPECT_NE(after_set, start);
  Set("QuorServHost", "", "one.example");
  const uint64_t after_same = Generation();
  EXPECT_NE(after_same, after_set);
  ResetForTest();
  EXPECT_NE(Generation(), after_same);
}

// Set with an environment variable name: the variable's text wins only when non-empty.
TEST_F(ConfigTest, SetFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<const char*> env;  // nullopt: unset
    const char* want;
  };
  const Case cases[] = {
      {"set", "from-env", "from-env"},
      {"unset", std::nullopt, "default"},
      {"empty", "", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv(kVar, *c.env, 1);
    } else {
      // The variable belongs to the process, and the case before this one has set it, so "unset"
      // has to clear it.
      unsetenv(kVar);
    }
    Set("QuorRPCTimeoutSecs", kVar, "default");
    EXPECT_EQ(MustGet("QuorRPCTimeoutSecs"), c.want);
  }
}

TEST_F(ConfigTest, NoVariableNameIgnoresEnvironment) {
  setenv(kVar, "from-env", 1);
  Set("QuorUseTLS", "", "true");
  EXPECT_EQ(MustGet("QuorUseTLS"), "true");
}

TEST_F(ConfigTest, MustGetOfAbsentKeyEndsProcess) {
  Set("QuorServPort", "", "443");
  // The statement runs in a child process, so its exit does not end the test run; the pattern is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(MustGet("QuorServHost"), ::testing::ExitedWithCode(1),
              R"(MustGet\(QuorServHost\) failed)");
}

// "Config" may arrive while other threads read; under the sanitizers this shows no fault.
TEST_F(ConfigTest, ConcurrentSetAndGet) {
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    // Each value leaves its key's own number modulo 50: key7 gets 7, 57, 107 and so on. A reader
    // can therefore check a value without knowing which round wrote it.
    for (int i = 0; i < 2000; ++i) Set("key" + std::to_string(i % 50), "", std::to_string(i));
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        auto v = Get("key" + std::to_string(i % 50));
        // A reader may reach a key before the writer's first round has stored it, so an absent key
        // is accepted.
        if (v) {
          EXPECT_EQ(std::stoi(*v) % 50, i % 50);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 1999 % 50 is 49, so the writer's last step decides key49; the joins above make sure it has
  // happened.
  EXPECT_EQ(MustGet("key49"), "1999");
}

}  // namespace
}  // namespace quor::config
