/*
 * Checks the address builders and the query encoding against exact strings. The AddressTest cases
 * share a fixture that puts three configuration keys in place before each test and clears the
 * registry afterwards; a test calls Configure again to see other values. The QueryTest cases run
 * without that fixture, so the one that needs a base address sets and resets the keys itself. The
 * registry is global to the process, which is why the cleanup matters.
 */
#include "quorapp/quorapphttp/address.h"

#include "quorlib/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quor::quorapphttp {
namespace {

class AddressTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure("true", "H", "443"); }
  // Clears the registry so that values set by one test cannot decide the outcome of the next.
  void TearDown() override { config::ResetForTest(); }
  static void Configure(const char* tls, const char* host, const char* port) {
    config::Set("QuorUseTLS", "", tls);
    config::Set("QuorServHost", "", host);
    config::Set("QuorServPort", "", port);
  }
};

// Pins the comparison as exact: "True" differs in case, "1" is another spelling, and "true " shows
// that spaces are not trimmed. All of these must give http.
TEST_F(AddressTest, BaseSchemeOnlyForExactlyTrue) {
  struct Case {
    const char* tls;
    const char* want;
  };
  const Case cases[] = {
      {"true", "https://H:443"}, {"True", "http://H:443"},  {"TRUE", "http://H:443"},
      {"1", "http://H:443"},     {"false", "http://H:443"}, {"", "http://H:443"},
      {"true ", "http://H:443"},
  };
  for (const Case& c : cases) {
    Configure(c.tls, "H", "443");
    // The streamed value names the failing row, since several rows expect the same address.
    EXPECT_EQ(ServerBaseHTTPAddress(), c.want) << "QuorUseTLS=" << c.tls;
  }
  // The port is always written, the default ones too; host and port are copied unchanged.
  Configure("false", "srv.example", "80");
  EXPECT_EQ(ServerBaseHTTPAddress(), "http://srv.example:80");
}

// Each row holds a function and not a finished string, so the address is built in the loop below
// and a mismatch is reported with the row's name.
TEST_F(AddressTest, Builders) {
  // The bytes FB FF split into the six-bit groups 62, 63 and 60, giving "-_8=". Groups 62 and 63
  // are where URL-safe base64 differs from the standard alphabet, which would write "+/8=".
  const Bytes fbff("\xfb\xff", 2);
  struct Case {
    const char* name;
    std::function<std::string()> build;
    const char* want;
  };
  const Case cases[] = {
      {"action", [] { return ComputeActionHTTPAddress("ping"); },
       "https://H:443/quor/api/1.0/action/ping"},
      {"action, no params", [] { return ComputeActionHTTPAddressWithParams("update-check", {}); },
       "https://H:443/quor/api/1.0/action/update-check"},
      {"action with params",
       [] {
         // The names are given as b, a and expected as a, b, because QueryParams is a sorted map;
         // the two values of a keep their order.
         return ComputeActionHTTPAddressWithParams("update-check",
                                                   {{"b", {"2"}}, {"a", {"x y", "&"}}});
       },
       "https://H:443/quor/api/1.0/action/update-check?a=x+y&a=%26&b=2"},
      {"account action, no params",
       [] { return ComputeAccountActionHTTPAddress("send-message", {}); },
       "https://H:443/quor/api/1.0/action/account/send-message"},
      {"account action with params",
       [] {
         return ComputeAccountActionHTTPAddress("poll", {{"k", {"v"}}});
       },
       "https://H:443/quor/api/1.0/action/account/poll?k=v"},
      {"API base", [] { return computeAPIBaseHTTPAddress("devices"); },
       "https://H:443/quor/api/1.0/devices"},
      {"attachment", [&] { return computeAttachmentHTTPAddress(fbff, Bytes("\x00\x01\x02", 3)); },
       "https://H:443/quor/api/1.0/files/-_8=/AAEC"},
      {"download",
       [&] { return computeDownloadAttachmentHTTPAddress(fbff, Bytes("\x00", 1), "ab", "abcd"); },
       "https://H:443/quor/api/1.0/files/-_8=/AA==/YWI=/YWJjZA=="},
      {"rendezvous, id unchanged", [] { return computeRendezvousHTTPAddress("slot/1 x"); },
       "https://H:443/quor/api/1.0/rendezvous/slot/1 x"},
      {"console link", [] { return computeConsoleHTTPAddress(); },
       "https://H:443/quor/api/1.0/console-link"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.build(), c.want) << c.name;
}

// The same call is made before and after a change of keys, so a base address cached by the builder
// would fail the second check.
TEST_F(AddressTest, ConfigurationIsReadOnEveryCall) {
  EXPECT_EQ(ComputeActionHTTPAddress("ping"), "https://H:443/quor/api/1.0/action/ping");
  Configure("false", "other", "8080");
  EXPECT_EQ(ComputeActionHTTPAddress("ping"), "http://other:8080/quor/api/1.0/action/ping");
}

// EXPECT_EXIT runs the call in a child process, so the exit with code 1 does not stop the test
// run. With the registry empty, the message names QuorUseTLS because that key is read first.
TEST_F(AddressTest, MissingKeyEndsTheProcess) {
  config::ResetForTest();
  EXPECT_EXIT(ComputeActionHTTPAddress("ping"), ::testing::ExitedWithCode(1),
              "MustGet\\(QuorUseTLS\\) failed");
}

// Calls EncodeQuery directly, so no configuration is needed. The row with bytes 00 FF C3 A9 passes
// an explicit length, without which the string would end at the zero byte.
TEST(QueryTest, Encoding) {
  struct Case {
    QueryParams params;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"b", {"2"}}, {"a", {"x y", "&"}}}, "a=x+y&a=%26&b=2"},
      // A name without values contributes nothing.
      {{{"a", {}}, {"b", {"1"}}}, "b=1"},
      // Names in byte order: upper case before lower case, "~" last.
      {{{"z", {"1"}}, {"Z", {"2"}}, {"~", {"3"}}}, "Z=2&z=1&~=3"},
      {{{"k y", {"a+b=c/d?e"}}}, "k+y=a%2Bb%3Dc%2Fd%3Fe"},
      {{{"u", {"-_.~AZaz09"}}}, "u=-_.~AZaz09"},
      {{{"b", {std::string("\x00\xff\xc3\xa9", 4)}}}, "b=%00%FF%C3%A9"},
      {{{"e", {""}}}, "e="},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeQuery(c.params), c.want);
}

// Separates an empty map, which adds nothing, from a map whose only name has no values, which adds
// "?" and then an empty query.
TEST(QueryTest, ANameWithoutValuesStillAddsTheQuestionMark) {
  config::Set("QuorUseTLS", "", "false");
  config::Set("QuorServHost", "", "h");
  config::Set("QuorServPort", "", "1");
  EXPECT_EQ(ComputeActionHTTPAddressWithParams("a", {{"x", {}}}),
            "http://h:1/quor/api/1.0/action/a?");
  // Done by hand because a plain TEST has no fixture TearDown.
  config::ResetForTest();
}

}  // namespace
}  // namespace quor::quorapphttp
