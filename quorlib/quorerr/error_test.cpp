#include "quorlib/quorerr/error.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

const Error kShared = Error::New("shared");

Result<int> Half(int x) {
  if (x % 2 != 0) return Failf("odd number %d", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  QUOR_TRY_ASSIGN(int h, Half(x));
  QUOR_TRY_ASSIGN_WRAP(int q, "second half", Half(h));
  return q;
}

Result<void> ReturnsShared() { return Fail(kShared); }

Result<void> PassesUp() {
  QUOR_TRY(ReturnsShared());
  return Ok();
}

TEST(Error, IdentityNotText) {
  Error a = Error::New("same");
  Error b = Error::New("same");
  Error a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Text(), b.Text());
}

TEST(Error, PassedUpUnchangedKeepsIdentityAndPublicPart) {
  auto r = PassesUp();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kShared);

  const Error pub = Error::NewPub("Not End of Chain", PubInfo{1, false, std::chrono::seconds(5)});
  auto pass = [&]() -> Result<int> {
    auto inner = [&]() -> Result<int> { return Fail(pub); };
    QUOR_TRY_ASSIGN(int v, inner());
    return v;
  };
  auto got = pass();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), pub);
  ASSERT_TRUE(got.error().Pub().has_value());
  EXPECT_EQ(got.error().Pub()->number, 1);
  EXPECT_FALSE(got.error().Pub()->permanent);
  EXPECT_EQ(got.error().Pub()->retry_delay, std::chrono::seconds(5));
}

TEST(Error, WrapNamesStepAndKeepsCause) {
  auto r = Quarter(6);  // 6 -> 3 fails in the second step
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "second half failed: odd number 3");
  ASSERT_TRUE(r.error().Cause().has_value());
  EXPECT_EQ(r.error().Cause()->Text(), "odd number 3");
  EXPECT_FALSE(r.error().Pub().has_value());

  Error wrapped = kShared.Wrap("a").Wrap("b");
  EXPECT_EQ(wrapped.Text(), "b failed: a failed: shared");
  EXPECT_TRUE(wrapped.Is(kShared));
  EXPECT_FALSE(wrapped == kShared);
  EXPECT_FALSE(Error::New("shared").Is(kShared));

  auto ok = Quarter(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
}

// An error made WithTextAs counts as its kind, and so does every error wrapped around it,
// while its cause stays the error it was made from; the kind is not a cause.
TEST(Error, WithTextAsAddsAKindBesideTheCause) {
  const Error kind = Error::New("kind");
  const Error cause = kShared.Wrap("step");
  Error marked = cause.WithTextAs("new text", kind);
  EXPECT_EQ(marked.Text(), "new text");
  EXPECT_TRUE(marked.Is(kind));
  EXPECT_TRUE(marked.Is(cause));
  EXPECT_TRUE(marked.Is(kShared));
  ASSERT_TRUE(marked.Cause().has_value());
  EXPECT_TRUE(*marked.Cause() == cause);
  EXPECT_TRUE(marked.Wrap("outer").Is(kind));
  EXPECT_FALSE(cause.Is(kind));
  EXPECT_FALSE(cause.WithText("new text").Is(kind));
  EXPECT_FALSE(kind.Is(marked));
}

// Wrapf is Wrap with a formatted step: the text reads "<step> failed: <cause>", the cause is
// still found by Is() through any number of wraps, and a public part stays with the cause.
TEST(Error, WrapfFormatsTheStepAndKeepsTheCause) {
  const Error pub = Error::NewPub("Not A Member", PubInfo{7, true, {}});
  const Error percent = Error::New("100% done");  // the cause's text is not a format
  const std::string long_id(300, 'f');
  struct Case {
    const char* name;
    Error wrapped;
    Error cause;
    std::string text;
  };
  const Case cases[] = {
      {"plain", kShared.Wrapf("Find(%s)", "ab"), kShared, "Find(ab) failed: shared"},
      {"numbers", kShared.Wrapf("Latest(%s,%d)", "c1", 2), kShared, "Latest(c1,2) failed: shared"},
      {"twice", kShared.Wrapf("inner(%d)", 1).Wrapf("outer(%s)", "x"), kShared,
       "outer(x) failed: inner(1) failed: shared"},
      {"over the small buffer", kShared.Wrapf("Find(%s)", long_id.c_str()), kShared,
       "Find(" + long_id + ") failed: shared"},
      {"public cause", pub.Wrapf("verify(%s)", "m"), pub, "verify(m) failed: Not A Member"},
      {"a percent in the cause", percent.Wrapf("step"), percent, "step failed: 100% done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wrapped.Text(), c.text);
    EXPECT_FALSE(c.wrapped == c.cause);
    EXPECT_FALSE(c.wrapped.Pub().has_value());
    EXPECT_TRUE(c.wrapped.Is(c.cause));
  }
  EXPECT_TRUE(pub.Wrapf("verify(%s)", "m").Cause()->Pub().has_value());
}

TEST(Sprintf, LongAndShortOutput) {
  EXPECT_EQ(Sprintf("%s-%d", "a", 7), "a-7");
  std::string big(1000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace quor
