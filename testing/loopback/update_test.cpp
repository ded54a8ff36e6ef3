// The loopback server's update actions: the scripted update check with what a real server
// would refuse, and published archives with their faults.

#include "testing/loopback/loopback_fixture.h"

#include <gtest/gtest.h>

namespace quor::loopback {
namespace {

class UpdateActionTest : public LoopbackServerTest {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    o.tls = false;
    return o;
  }
};

// The names stand in ascending byte order and are exactly the four keys UpdateCheck demands, so
// each bad query below differs from this one in a single respect.
constexpr std::string_view kQuery =
    "action/update-check?arch=amd64&channel=stable&os=windows&version=1.4.0";

// With no offer set the check answers 204, afterwards 200 with the offer. The violations are taken
// before the table starts, so that each case can expect exactly one of its own.
TEST_F(UpdateActionTest, UpdateCheckRefusesWhatNoClientMaySend) {
  CurlClient client(ClientOptions());
  EXPECT_EQ(client.Send("GET", kQuery).status, 204);
  server().SetUpdateOffer("1.5.0", "http://x/a", "c2ln");
  CurlReply offer = client.Send("GET", kQuery);
  EXPECT_EQ(offer.status, 200);
  EXPECT_EQ(offer.body, R"({"signature":"c2ln","url":"http://x/a","version":"1.5.0"})");
  EXPECT_TRUE(server().TakeViolations().empty());

  struct Case {
    std::string name;
    std::string path;
    HeaderList headers;
    std::string body;
    std::string violation;
  };
  // Each case breaks one rule and keeps the others. "zone" sorts after "version", so the order
  // check passes and the unknown key is what gets reported. "%7E" decodes to "~", which form
  // encoding leaves bare, so the value is readable yet not in its exact form.
  const Case cases[] = {
      {"session token", std::string(kQuery), {{"Session-Token", "dG9r"}}, "",
       "Session-Token sent on action/update-check"},
      {"body", std::string(kQuery), {}, "x", "a body on GET action/update-check"},
      {"other key", std::string(kQuery) + "&zone=1", {}, "", "update-check query key zone"},
      {"missing key", "action/update-check?arch=amd64&channel=stable&os=windows", {}, "",
       "update-check query lacks a key"},
      {"unsorted", "action/update-check?channel=stable&arch=amd64&os=windows&version=1.4.0", {},
       "", "not in ascending order"},
      {"not form-encoded", "action/update-check?arch=amd64&channel=st%7Eable&os=windows&version=1",
       {}, "", "form"},
  };
  for (const Case& c : cases) {
    CurlReply r = client.Send("GET", c.path, c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    auto v = server().TakeViolations();
    // ASSERT rather than EXPECT, since v[0] is read next and an empty list has no first element.
    ASSERT_EQ(v.size(), 1u) << c.name;
    EXPECT_NE(v[0].find(c.violation), std::string::npos) << c.name << ": " << v[0];
  }
}

TEST_F(UpdateActionTest, PublishedArchivesWithAndWithoutLength) {
  const std::string url = server().PublishArchive("a", "archive bytes");
  EXPECT_EQ(url, "http://localhost:" + std::to_string(server().Port()) + "/archives/a");
  server().PublishGenerated("g", 100000, false);
  // The fault answers one fetch only: the first request gets 503, the second the archive.
  server().AddFault("GET", "archives/a", Fault::Answer(503));
  CurlClient client(ClientOptions());
  EXPECT_EQ(client.SendTarget("GET", "/archives/a").status, 503);
  CurlReply a = client.SendTarget("GET", "/archives/a");
  EXPECT_EQ(a.body, "archive bytes");
  EXPECT_EQ(a.First("Content-Length"), "13");
  CurlReply g = client.SendTarget("GET", "/archives/g");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body.size(), 100000u);
  EXPECT_FALSE(g.First("Content-Length").has_value());
  EXPECT_EQ(g.First("Transfer-Encoding"), "chunked");
  EXPECT_EQ(client.SendTarget("GET", "/archives/none").status, 404);
  // The fetch answered with 503 counts too, hence 2.
  EXPECT_EQ(server().ArchiveFetches("a"), 2u);
  EXPECT_EQ(server().ArchiveFetches("g"), 1u);
}

}  // namespace
}  // namespace quor::loopback
