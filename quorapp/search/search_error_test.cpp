/*
 * Checks that search errors keep their cause, are still recognised when wrapped, and log the
 * underlying error on one line.
 */
#include "quorapp/search/search_error.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

namespace quor::search {
namespace {

using quor::testing::CaptureSink;
using quor::testing::LogCapture;

TEST(SearchError, KeepsTheCauseAndIsToldApart) {
  LogCapture log(CaptureSink::Form::kBody);
  const Error cause = Error::New("disk full\nsecond line");

  const Error plain = panicError(cause);
  EXPECT_EQ(plain.Text(), cause.Text());
  ASSERT_TRUE(plain.Cause().has_value());
  EXPECT_TRUE(*plain.Cause() == cause);
  EXPECT_TRUE(IsSearchError(plain));
  EXPECT_TRUE(IsSearchError(plain.Wrap("page")));

  const Error formatted = panicErrorf(cause, "Can't parse %s value", "org");
  EXPECT_EQ(formatted.Text(), "Can't parse org value");
  EXPECT_TRUE(formatted.Is(cause));
  EXPECT_TRUE(IsSearchError(formatted));

  // Making search errors from the cause leaves the cause itself unmarked, and wrapping it does not
  // add the kind.
  EXPECT_FALSE(IsSearchError(cause));
  EXPECT_FALSE(IsSearchError(cause.Wrap("step")));

  // Each logs the underlying error, once, on one line; the formatted text is not logged.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "error: search: disk full second line");
  EXPECT_EQ(lines[1], lines[0]);

  // Made after the lines were taken, since it logs a line of its own and would upset the count of
  // two.
  const Error own = newSearchError("Search cancelled");
  EXPECT_EQ(own.Text(), "Search cancelled");
  EXPECT_TRUE(IsSearchError(own));
}

}  // namespace
}  // namespace quor::search
