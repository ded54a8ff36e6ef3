#pragma once

// What a rule table row expects of a verification, and the check of it. For tests only.

#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/pub_error.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::testing {

struct Verdict {
  // Empty: the event passes. Otherwise the exact error text.
  std::string text;
  // 0 for a plain error; otherwise the public error number it must carry.
  int number = 0;
  // For public errors: whether it is permanent.
  bool permanent = true;

  static Verdict Pass() { return {}; }
  static Verdict Plain(std::string text) { return {std::move(text), 0, true}; }
  static Verdict Pub(const Error& err) {
    auto pub = quorerr::AsPubError(err);
    return {err.Text(), pub ? pub->Errno() : 0, pub ? pub->IsPermanent() : true};
  }
};

inline void ExpectVerdict(const Result<void>& got, const Verdict& want) {
  if (want.text.empty()) {
    EXPECT_TRUE(got.has_value()) << "unexpected error: " << got.error().Text();
    return;
  }
  ASSERT_FALSE(got.has_value()) << "passed, expected: " << want.text;
  EXPECT_EQ(got.error().Text(), want.text);
  auto pub = quorerr::AsPubError(got.error());
  if (want.number == 0) {
    EXPECT_FALSE(pub.has_value()) << "a plain error was expected, got public error "
                                  << (pub ? int(pub->Errno()) : 0);
  } else {
    ASSERT_TRUE(pub.has_value()) << "a public error was expected";
    EXPECT_EQ(pub->Errno(), want.number);
    EXPECT_EQ(pub->IsPermanent(), want.permanent);
  }
}

}  // namespace quor::testing
