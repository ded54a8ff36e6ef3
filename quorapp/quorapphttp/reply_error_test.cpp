/*
 * Fixes the exact texts that pass between server and client: the error taken from a reply's
 * headers, the duplicate-entry match and the build identifier. Replies are built by hand, with no
 * connection involved.
 */
#include "quorapp/quorapphttp/reply_error.h"

#include "quorapp/quorapphttp/build_identifier.h"
#include "quorlib/types/build.h"

#include <gtest/gtest.h>

namespace quor::quorapphttp {
namespace {

TEST(ProcessErrorTest, TextFromErrorMessage) {
  struct Case {
    const char* name;
    util::HeaderMap headers;
    const char* want;
  };
  const Case cases[] = {
      {"absent", {}, "Server Error"},
      {"other headers only", {{"Content-Type", {"text/plain"}}}, "Server Error"},
      {"present without values", {{"Error-Message", {}}}, "Server Error"},
      {"present and empty", {{"Error-Message", {""}}}, "Server Error"},
      {"one value", {{"Error-Message", {"Must Upgrade"}}}, "Must Upgrade"},
      {"given twice", {{"Error-Message", {"first", "second"}}}, "first"},
      {"empty first of two", {{"Error-Message", {"", "second"}}}, "Server Error"},
      {"value kept exactly",
       {{"Error-Message", {" Lock: account locked "}}},
       " Lock: account locked "},
  };
  for (const Case& c : cases) {
    apptypes::HTTPResponse response;
    // Set for realism only: ProcessError reads the headers and not the status.
    response.StatusCode = 400;
    response.Headers = c.headers;
    EXPECT_EQ(ProcessError(response).Text(), c.want) << c.name;
  }
}

TEST(ProcessErrorTest, EveryErrorIsNew) {
  apptypes::HTTPResponse response;
  // No headers are set, so both errors read "Server Error"; they still compare unequal, as
  // equality goes by identity and not by text.
  const Error a = ProcessError(response);
  const Error b = ProcessError(response);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.Cause().has_value());
}

TEST(IsErrorDuplicateTest, ExactTextOnly) {
  struct Case {
    const char* text;
    bool want;
  };
  // The near misses differ by case, by text before or after, and by one trailing space.
  const Case cases[] = {
      {"Duplicate entry", true},          {"duplicate entry", false},
      {"Duplicate entry for key", false}, {"Error: Duplicate entry", false},
      {"Duplicate entry ", false},        {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsErrorDuplicate(Error::New(c.text)), c.want) << c.text;
  // A wrapped duplicate is no longer the server's text.
  EXPECT_FALSE(IsErrorDuplicate(Error::New("Duplicate entry").Wrap("SetReadMarker")));
}

TEST(BuildIdentifierTest, Text) {
  // Both lines spell out the number 42, so a new build number has to be entered in each.
  EXPECT_EQ(BuildIdentifier(), "42::1.4.0::300::release");
  EXPECT_EQ(types::kBuildNumber, 42);
}

}  // namespace
}  // namespace quor::quorapphttp
