// NewForegroundTask against the loopback server: the server reads every container it is sent,
// checks that it encodes again to the same bytes, that the hints are the server's and
// complete, and that the identifier headers name what it knows.

#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/events/container/container.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/session_fixture.h"

#include <gtest/gtest.h>

namespace quor::transport {
namespace {

class NewForegroundTaskTest : public loopback::SessionServerTest {
 protected:
  void SetUp() override {
    SessionServerTest::SetUp();
    if (HasFatalFailure()) return;
    transporter_ = Transporter::New(halt_.Token(), clock_);
    transporter_->SetAuthenticationFactory(Factory());
    auto in = alice_->LogIn();  // the test's own session, to set up what the tasks refer to
    ASSERT_TRUE(in) << in.error().Text();
  }
  void TearDown() override {
    halt_.Close();
    transporter_.reset();
    SessionServerTest::TearDown();
  }
  // alice's organisation, stored on the server and in her store.
  Bytes MakeOrg() {
    auto org = alice_->OrgEvents("team");
    EXPECT_TRUE(org) << org.error().Text();
    auto sent = alice_->Send("new-org", *org);
    EXPECT_TRUE(sent) << sent.error().Text();
    return org->front().Footer.Hash;
  }
  Bytes HintOfOrg(BytesView org) {
    auto row = alice_->store().FindOrgByHash(org);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? (*row)->GetServerHint() : Bytes();
  }
  // The server's log entry of the last request to `path` below the API.
  loopback::LoggedRequest Last(std::string_view path) {
    std::string prefix = "/quor/api/1.0/" + std::string(path);
    auto log = server().Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->target.starts_with(prefix)) return *it;
    }
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
  static std::string Header(const loopback::LoggedRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }
  static std::string Identifier(BytesView hash, BytesView hint) {
    return util::Base64Std(util::JoinHashIDWithHint(hash, hint));
  }

  std::unique_ptr<Transporter> transporter_;
};

TEST_F(NewForegroundTaskTest, ChannelAndMessageTravelInContainersWithIdentifiers) {
  const Bytes org = MakeOrg();
  const Bytes org_hint = HintOfOrg(org);

  // A new channel: all its events but the last in the bucket, the last as Event; the
  // container is the caller's and keeps a field set before.
  auto channel = alice_->ChannelEvents(org, {});
  ASSERT_TRUE(channel) << channel.error().Text();
  HTTPTaskArgs args;
  args.API = "new-channel";
  args.Method = "POST";
  args.OrgHashID = org;
  args.OrgServerHint = org_hint;
  container::Container given;
  given.SetBytes("given", "kept");
  args.Container = &given;
  args.EventBucket.assign(channel->begin(), channel->end() - 1);
  args.Event = &channel->back();
  args.ExtraParams = {{"x", "a b&c"}};
  args.ExtraHeaders = {{"X-Request", "1"}};
  args.Backend = &alice_->store();
  TaskResult r = transporter_->NewForegroundTask(args);
  ASSERT_TRUE(r) << r.error().Text();
  std::string body = r->BodyAsString();
  ASSERT_EQ(r->StatusCode, 200) << body;

  loopback::LoggedRequest sent = Last("action/account/new-channel");
  EXPECT_EQ(sent.target, "/quor/api/1.0/action/account/new-channel?x=a+b%26c");
  EXPECT_EQ(Header(sent, "Org-Identifier"), Identifier(org, org_hint));
  EXPECT_EQ(Header(sent, "Channel-Identifier"), "");
  EXPECT_EQ(Header(sent, "X-Request"), "1");
  EXPECT_FALSE(Header(sent, "Session-Token").empty());
  // The caller's container was filled: every event in order, the author's and the
  // organisation's hints, its own field; and it is what was sent.
  ASSERT_EQ(given.EventBucket.size(), channel->size());
  EXPECT_EQ(given.EventBucket.back().Footer.Hash, channel->back().Footer.Hash);
  EXPECT_EQ(given.ServerHints.Get(org), org_hint);
  EXPECT_EQ(given.GetBytes("given").first, "kept");
  EXPECT_EQ(sent.body, given.MarshalToBytes());

  // Keep the channel, then send a message into it with both identifiers and a JSON field.
  loopback::CurlReply kept;
  kept.ok = true;
  kept.status = 200;
  kept.body = body;
  ASSERT_TRUE(alice_->Keep(*channel, kept));
  const Bytes ch = channel->front().Footer.Hash;
  auto ch_row = alice_->store().FindChannelByHash(ch);
  ASSERT_TRUE(ch_row) << ch_row.error().Text();
  const Bytes ch_hint = (*ch_row)->GetServerHint();
  auto message = alice_->TextMessage(ch, "hello");
  ASSERT_TRUE(message) << message.error().Text();

  HTTPTaskArgs m;
  m.API = "send-message";
  m.Method = "POST";
  m.OrgHashID = org;
  m.OrgServerHint = org_hint;
  m.ChannelHashID = ch;
  m.ChannelServerHint = ch_hint;
  m.Event = &*message;
  m.JSON = {{"note", nlohmann::json{{"n", 1}}}};
  m.ExtraHeaders = {{"Push-Notifications", "AA=="}};  // the server wants it on every message
  m.Backend = &alice_->store();
  r = transporter_->NewForegroundTask(m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200) << r->BodyAsString();

  sent = Last("action/account/send-message");
  EXPECT_EQ(sent.target, "/quor/api/1.0/action/account/send-message");
  EXPECT_EQ(Header(sent, "Org-Identifier"), Identifier(org, org_hint));
  EXPECT_EQ(Header(sent, "Channel-Identifier"), Identifier(ch, ch_hint));
  util::BytesReader reader(sent.body);
  auto read = container::Unmarshal(reader, nullptr);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->EventBucket.size(), 1u);
  EXPECT_EQ(read->EventBucket[0].Footer.Hash, message->Footer.Hash);
  nlohmann::json note;
  ASSERT_TRUE(read->GetJSON("note", note));
  EXPECT_EQ(note, (nlohmann::json{{"n", 1}}));
  EXPECT_TRUE(read->ServerHints.Contains(alice_->KeyRingHash()));
}

TEST_F(NewForegroundTaskTest, HintsAloneAreNotSent) {
  const Bytes org = MakeOrg();
  auto row = alice_->store().FindOrgByHash(org);
  ASSERT_TRUE(row);
  container::Container given;
  given.SetHint("a-hash", "a-hint");
  HTTPTaskArgs args;
  args.API = "ping";
  args.Method = "GET";
  args.Action = true;
  args.Container = &given;
  args.ExtraHints = {row->get()};
  TaskResult r = transporter_->NewForegroundTask(args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  loopback::LoggedRequest sent = Last("action/ping");
  EXPECT_EQ(sent.target, "/quor/api/1.0/action/ping");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(given.ServerHints.size(), 2u);
  EXPECT_EQ(given.ServerHints.Get(org), (*row)->GetServerHint());
}

TEST_F(NewForegroundTaskTest, PlainActionGathersNoHints) {
  auto org = alice_->OrgEvents("team");
  ASSERT_TRUE(org) << org.error().Text();
  for (bool action : {true, false}) {
    SCOPED_TRACE(action ? "plain action" : "account action");
    container::Container given;
    HTTPTaskArgs args;
    args.API = "new-org";
    args.Method = "POST";
    args.Action = action;
    args.Container = &given;
    args.EventBucket = *org;
    args.Backend = &alice_->store();
    TaskResult r = transporter_->NewForegroundTask(args);
    ASSERT_TRUE(r) << r.error().Text();
    if (action) {
      // The loopback server has no plain action of that name.
      EXPECT_EQ(r->StatusCode, 404);
      EXPECT_EQ(Last("action/new-org").body, given.MarshalToBytes());
      EXPECT_TRUE(given.ServerHints.empty());
    } else {
      EXPECT_EQ(r->StatusCode, 200) << r->BodyAsString();
      EXPECT_TRUE(given.ServerHints.Contains(alice_->KeyRingHash()));
      EXPECT_TRUE(given.ServerHints.Contains(alice_->AccountHash()));
    }
  }
}

TEST_F(NewForegroundTaskTest, AFailedBuildingStepSendsNothing) {
  auto org = alice_->OrgEvents("team");
  ASSERT_TRUE(org) << org.error().Text();
  struct Case {
    const char* name;
    std::function<void(HTTPTaskArgs&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"no store to gather hints from", [](HTTPTaskArgs& a) { a.Backend = nullptr; },
       "NewForegroundTask: no store for the server hints"},
      {"hints of an unknown author",
       [&](HTTPTaskArgs& a) {
         a.EventBucket.front().Header.AuthorHash = Bytes(32, 'k');
       },
       "GatherHints failed for EventPartOrg: "},
      {"JSON that cannot be encoded",
       [](HTTPTaskArgs& a) { a.JSON = {{"bad", nlohmann::json(std::string("\xff"))}}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTaskArgs args;
    args.API = "new-org";
    args.Method = "POST";
    args.EventBucket = *org;
    args.Backend = &alice_->store();
    c.spoil(args);
    TaskResult r = transporter_->NewForegroundTask(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  EXPECT_EQ(Count("action/account/new-org"), 0u);
}

}  // namespace
}  // namespace quor::transport
