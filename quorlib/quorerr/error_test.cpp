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

TEST(Sprintf, LongAndShortOutput) {
  EXPECT_EQ(Sprintf("%s-%d", "a", 7), "a-7");
  std::string big(1000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace quor
