#include "quorapp/quorapperr/quorapperr.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::quorapperr {
namespace {

TEST(QuorAppErr, TextsAndIdentity) {
  struct Case {
    const Error& err;
    const char* text;
  };
  const Case cases[] = {
      {NoRowsAffected, "NoRowsAffected"}, {DuplicateDownloadRequest, "duplicate download request"},
      {MustUpgradeError, "Must Upgrade"}, {NoExternalStorageError, "No external storage"},
      {NoSession, "No session"},          {InvalidSession, "Invalid session"},
      {Halting, "haltEvent set"},         {NetworkError, "Network Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    Error copy = c.err;
    EXPECT_EQ(copy, c.err);                      // copies share the identity
    EXPECT_FALSE(Error::New(c.text) == c.err);   // same text, different error
    EXPECT_TRUE(c.err.Wrap("step").Is(c.err));   // still found under a wrapper
    for (const auto& other : cases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(other.err == c.err);
      }
    }
  }
}

// Passed up unchanged through Result, a shared value keeps its identity.
TEST(QuorAppErr, SurvivesResult) {
  auto fails = []() -> Result<int> { return Fail(Halting); };
  auto r = fails();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Halting);
  EXPECT_FALSE(r.error() == NetworkError);
}

}  // namespace
}  // namespace quor::quorapperr
