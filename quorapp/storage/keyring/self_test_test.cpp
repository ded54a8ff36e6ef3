/*
 * Runs the self-test against an in-memory provider whose write and read can each be told to work,
 * fail, throw or hang, or the read to give a wrong value. Each table row names the two modes, the
 * verdict and the log lines expected. RunSelfTest is called directly, so the process-wide flag
 * plays no part and rows do not influence each other through it.
 */
#include "quorapp/storage/keyring/self_test.h"

#include <gtest/gtest.h>

#include "testing/keyring/test_support.h"

namespace quor::storage::keyringstorage {
namespace {

using testing::LogCapture;
using testing::MemoryProvider;
using Mode = MemoryProvider::Mode;

struct SelfTestCase {
  const char* name;
  Mode set;
  Mode get;
  bool passes;
  const char* line;   // the failure line; empty when it passes
  const char* cause;  // the start of the debug line's cause
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const SelfTestCase& c, std::ostream* os) { *os << c.name; }

class SelfTest : public ::testing::TestWithParam<SelfTestCase> {
 protected:
  // Runs even after a failed ASSERT, so the log capture does not carry over into the next case.
  void TearDown() override { quorlog::SetSink(nullptr); }
};

// Hanging cases use a bound of a second: long enough for the steps that do answer, and the
// answer does not depend on it.
TEST_P(SelfTest, DecidesAndLogs) {
  const SelfTestCase& c = GetParam();
  auto log = LogCapture::Install();
  auto provider = std::make_shared<MemoryProvider>();
  provider->SetSetMode(c.set);
  provider->SetGetMode(c.get);
  bool hangs = c.set == Mode::kHangs || c.get == Mode::kHangs;

  bool passed = RunSelfTest(provider, std::chrono::milliseconds(hangs ? 1000 : 60000));
  // Comes once the verdict is in, so it has no part in `passed`.
  provider->Release();

  EXPECT_EQ(passed, c.passes);
  // Holds for failing reads too: the self-test leaves its credential behind whatever the read
  // does.
  if (c.set == Mode::kWorks) {
    EXPECT_EQ(provider->Entry("SecretStorage::backend-test"), "test-value");
  }
  std::vector<std::string> lines = log->Lines();
  if (c.passes) {
    // lines.front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(lines.empty()) << lines.front();
    return;
  }
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], c.line);
  // RunSelfTest logs no debug line for a wrong value, as there is no error to describe.
  if (*c.cause != '\0') {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(std::string("debug: keyring self-test: ") + c.cause, 0), 0u) << lines[1];
  }
}

// Where the write step fails the read is not reached, so its mode has no effect there. The causes
// of the hanging cases end at "within" because they are matched as prefixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfTest,
    ::testing::Values(
        SelfTestCase{"Works", Mode::kWorks, Mode::kWorks, true, "", ""},
        SelfTestCase{"SetFails", Mode::kFails, Mode::kWorks, false,
                     "error: Couldn't set test value, keyring backend is invalid",
                     "credential store unavailable"},
        SelfTestCase{"GetFails", Mode::kWorks, Mode::kFails, false,
                     "error: Couldn't get test value, keyring backend is invalid",
                     "credential store unavailable"},
        SelfTestCase{"WrongValue", Mode::kWorks, Mode::kWrongValue, false,
                     "error: Got wrong test value, keyring backend is invalid", ""},
        SelfTestCase{"SetThrows", Mode::kThrows, Mode::kWorks, false,
                     "error: keyring.Get panicked: provider blew up", "provider blew up"},
        SelfTestCase{"GetThrows", Mode::kWorks, Mode::kThrows, false,
                     "error: keyring.Get panicked: provider blew up", "provider blew up"},
        SelfTestCase{"SetHangs", Mode::kHangs, Mode::kWorks, false,
                     "error: Couldn't set test value, keyring backend is invalid",
                     "keyring self-test: set: no answer within"},
        SelfTestCase{"GetHangs", Mode::kWorks, Mode::kHangs, false,
                     "error: Couldn't get test value, keyring backend is invalid",
                     "keyring self-test: get: no answer within"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::storage::keyringstorage
