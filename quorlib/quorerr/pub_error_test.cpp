/*
 * Checks that errors keep their number, flags, text and identity as they are created, passed up,
 * wrapped and turned into reports. The public error cases go through AsPubError, while the report
 * cases compare the text form, the raw parts and the cause chain. The last case fixes the rule
 * that a missing row is recognised by identity and not by wording.
 */
#include "quorlib/quorerr/pub_error.h"

#include <gtest/gtest.h>

#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorerr/store_event_error.h"

namespace quor::quorerr {
namespace {

struct PubCase {
  const Error* err;
  QuorErrno number;
  bool permanent;
  const char* text;
};

TEST(PubError, TheValuesInUse) {
  const PubCase cases[] = {
      {&ErrNotEndOfChain, 1, false, "Not End of Chain"},
      {&ErrMemberAlready, 6, true, "Member Already"},
      {&ErrNotAMember, 7, true, "Not A Member"},
      {&ErrNotAnAdmin, 8, true, "Not An Admin"},
      {&ErrMemberBanned, 9, true, "Member Banned"},
      {&ErrInvalidSessionKey, 10, true, "Invalid Session Key"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its text, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.text);
    auto pub = AsPubError(*c.err);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->Errno(), c.number);
    EXPECT_EQ(pub->IsPermanent(), c.permanent);
    EXPECT_EQ(pub->Error(), c.text);
    EXPECT_EQ(pub->Message(), c.text);
    EXPECT_EQ(pub->RetryDelay().count(), 0);
    EXPECT_EQ(c.err->Text(), c.text);
  }
}

// Rule and Verify imitate a rule called by a verifier, so the error passes through one QUOR_TRY
// before it is checked.
Result<void> Rule() { return Fail(ErrNotAMember); }
Result<void> Verify() {
  QUOR_TRY(Rule());
  return Ok();
}

TEST(PubError, SurvivesBeingPassedUpButNotWrapping) {
  auto r = Verify();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrNotAMember);
  ASSERT_TRUE(AsPubError(r.error()));
  EXPECT_EQ(AsPubError(r.error())->Errno(), ErrnoNotAMember);

  // Wrapping drops the public part but keeps the cause: AsPubError gives nullopt while Is still
  // finds ErrNotAMember.
  Error wrapped = r.error().Wrap("verify");
  EXPECT_FALSE(AsPubError(wrapped).has_value());
  EXPECT_TRUE(wrapped.Is(ErrNotAMember));
  EXPECT_FALSE(AsPubError(Error::New("plain")).has_value());
}

TEST(PubError, NewCarriesRetryDelay) {
  // 42 is none of the declared numbers, which shows that NewPubError takes its number as given.
  Error e = NewPubError(42, false, "later", std::chrono::milliseconds(1500));
  auto pub = AsPubError(e);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Errno(), 42);
  EXPECT_FALSE(pub->IsPermanent());
  EXPECT_EQ(pub->RetryDelay().count(), 1500);
  EXPECT_EQ(e.Text(), "later");
}

TEST(StoreEventError, TextAndParts) {
  // The explicit lengths matter: without them the hint literal would end at its 00 byte and become
  // empty.
  StoreEventError e{3, "EventPartDevice", std::string("\x01\xab", 2), std::string("\x00\xff", 2),
                    "Not A Member"};
  EXPECT_EQ(e.Error(), "3; EventPartDevice; 01ab; 00ff; Not A Member");
  EXPECT_EQ(e.AsError().Text(), e.Error());
  auto parts = e.AsByteArray();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], "3");
  EXPECT_EQ(parts[1], "EventPartDevice");
  EXPECT_EQ(parts[2], std::string("\x01\xab", 2));
  EXPECT_EQ(parts[3], std::string("\x00\xff", 2));
  EXPECT_EQ(parts[4], "Not A Member");

  // Empty fields keep their separators, so the line still has five places.
  StoreEventError negative{-1, "", "", "", ""};
  EXPECT_EQ(negative.Error(), "-1; ; ; ; ");
}

TEST(StoreEventError, AsErrorKeepsTheCause) {
  Error cause = ErrNoRows.Wrap("getFromTable");
  // The cause is two wraps above ErrNoRows, so the checks below need the whole chain to survive
  // AsError.
  StoreEventError e{0, "EventPartMessage", "h", "s", cause.Wrap("prepareEvent()").Text(),
                    cause.Wrap("prepareEvent()")};
  Error made = e.AsError();
  EXPECT_EQ(made.Text(), e.Error());
  EXPECT_TRUE(made.Is(cause));
  EXPECT_TRUE(IsNotFound(made));
  // The message reads like a missing row, but without a Cause there is nothing for the identity
  // test to find.
  StoreEventError plain{0, "EventPartMessage", "h", "s", "sql: no rows in result set"};
  EXPECT_FALSE(IsNotFound(plain.AsError()));
}

TEST(NoRows, RecognisedThroughWrapping) {
  EXPECT_TRUE(IsNotFound(ErrNoRows));
  EXPECT_TRUE(IsNotFound(ErrNoRows.Wrap("LastMessageRow")));
  EXPECT_FALSE(IsNotFound(Error::New("sql: no rows in result set")));
  EXPECT_EQ(ErrNoRows.Text(), "sql: no rows in result set");
}

}  // namespace
}  // namespace quor::quorerr
