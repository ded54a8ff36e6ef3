// The conversions of stored rows into view records, against a scripted application object.

#include "quorappglue/glue/enumeration_methods.h"
#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/session_registry.h"
#include "quorappglue/glue/view_records.h"
#include "quorapp/serializer/serializer.h"
#include "quorlib/util/idtext.h"
#include "testing/app/fake_quorapp.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>

namespace quor::glue {
namespace {

using namespace client_backend;
using quor::testing::FakeQuorApp;
using quorapp::RowList;

using testfixture::Id;
using testfixture::Text;

// Builds an account row holding just an id and an e-mail; the views show that e-mail as the
// account's username.
std::shared_ptr<AccountRow> Account(char id, std::string email) {
  auto a = std::make_shared<AccountRow>();
  a->Id = Id(id);
  a->Email = std::move(email);
  return a;
}

// Gives the stored bytes of a JSON body. The checks are EXPECT since gtest's ASSERT macros need a
// function returning void. nlohmann::json sorts its keys, so cases needing unsorted or repeated
// keys, or blanks, spell out the \x03 byte and the text by hand.
Bytes JSONBody(const nlohmann::json& members) {
  auto s = serializer::NewJSONSerializer(members);
  EXPECT_TRUE(s);
  auto bytes = (*s)->Serialize();
  EXPECT_TRUE(bytes);
  return *bytes;
}

// The base64 attachment list of a body: labelled attachment rows.
std::string AttachmentList(const nlohmann::json& entries) {
  // The list travels as a string member of the body, so its JSON text is wrapped in base64 first.
  return util::Base64Std(entries.dump());
}

// Both conversions run through one glue object over a scripted application. gtest builds a new
// fixture for each test, so handlers replaced and calls counted in one test do not reach the next.
class ViewConversionsTest : public ::testing::Test {
 protected:
  ViewConversionsTest() {
    // Two accounts exist, 'a' and 'b'. Another id, such as the 'z' used below, fails with this
    // text, which the tests expect to get back unchanged.
    app_->onGetAccountFromID = [](const Bytes& id) -> Result<std::shared_ptr<AccountRow>> {
      if (id == Id('a')) return Account('a', "alice@example.org");
      if (id == Id('b')) return Account('b', "bob@example.org");
      return Fail("GetAccountFromID failed: no such account");
    };
  }

  // ToJSON gives an ordered object, so a frame shows members in the record's own order, whereas a
  // reply sorts them by key.
  std::string Frame(const auto& record) { return WriteFrameJSON(view::ToJSON(record)); }

  // The record viewing the row fails as the Message does, or is written in a reply as it.
  void ExpectStoredAsRegular(const MessageRow& row) {
    // Converts the row both ways. The row must stay alive and unchanged until the end of the
    // function, since the stored record views its bytes.
    Result<view::Message> m = glue_.regularMessageFromRow(row);
    Result<view::StoredMessage> stored = glue_.storedMessageFromRow(row);
    // Both must succeed or both fail before either is dereferenced below. A failed ASSERT here
    // leaves this helper, not the test that called it.
    ASSERT_EQ(m.has_value(), stored.has_value());
    if (!m) {
      EXPECT_EQ(stored.error().Text(), m.error().Text());
      return;
    }
    // A short std::string keeps its characters inside itself, so a view taken before the move
    // would point into the old object. TextRef works out its view on each call, and writing from
    // the moved record proves that.
    const view::StoredMessage moved = std::move(*stored);  // owned texts move with it
    // The leading "x" shows that the writers append to what is already there instead of replacing
    // it.
    for (int depth : {0, 2}) {
      std::string from_stored = "x", from_message = "x";
      view::AppendReplyJSON(from_stored, moved, depth);
      view::AppendReplyJSON(from_message, *m, depth);
      EXPECT_EQ(from_stored, from_message) << "depth " << depth;
    }
  }

  // Declared before glue_, because members are initialized in declaration order and glue_ is built
  // from this pointer.
  std::shared_ptr<FakeQuorApp> app_ = std::make_shared<FakeQuorApp>();
  QuorGlue glue_{app_};
  quor::testing::LogCapture log_;
};

// Runs each stored body through both conversions, checking what becomes of its members and its
// attachment list. A damaged list costs entries or the whole list, but in these cases not the
// message.
TEST_F(ViewConversionsTest, MessageBodies) {
  // The stored list has ids in standard base64; the expected output below has them in the URL-safe
  // form.
  const std::string a1 = util::Base64Std(Id('1'));
  // Three entries of which two survive, in their order. Creation_time is there to show that it is
  // not carried into the view.
  const nlohmann::json two_entries = nlohmann::json::array(
      {{{"Id", a1}, {"Creation_time", 5}, {"FileName", "one.png"}},
       {{"FileName", "no-row.txt"}},  // no attachment row: left out
       {{"Id", util::Base64Std(Id('2'))}, {"FileName", "two.pdf"}}});
  // One body with its expected results; a null `logged` means that the log is not checked.
  struct Case {
    const char* name;
    Bytes data;
    std::string other_data;
    std::string attachments;  // the frame's "attachments"
    const char* logged = nullptr;
  };
  // Attachments as a frame writes them, filename before id.
  const std::string both = R"([{"filename":"one.png","id":")" + util::Str64FromID(Id('1')) +
                           R"("},{"filename":"two.pdf","id":")" + util::Str64FromID(Id('2')) +
                           R"("}])";
  // The first byte of a body selects its form: \x02 text, \x03 JSON, \x09 unknown. An absent body
  // gives an empty otherData, a body without a members object gives "null", and an object left
  // without members gives "{}". In the double case, 9007199254740993 is 2^53 + 1, which a double
  // cannot hold; it becomes 9007199254740992 and is written as 9.007199254740992e+15. For the
  // repeated key, the expected text is taken from the library's own parse, so the test follows its
  // choice of value.
  const Case cases[] = {
      {"no body", "", "", "null"},
      {"text body", "\x02hello", "null", "null"},
      {"unknown version", "\x09hello", "null", "null", "Unknown serializer version 9"},
      {"members sorted, Text kept, Attachments removed",
       JSONBody({{"b", 1}, {"a", "x<"}, {"Text", "hi"}, {"Attachments", AttachmentList(two_entries)}}),
       R"({"Text":"hi","a":"x\u003c","b":1})", both, "without an id: left out"},
      {"only Attachments", JSONBody({{"Attachments", AttachmentList(two_entries)}}), "{}", both},
      {"Attachments empty", JSONBody({{"Attachments", ""}, {"k", true}}), R"({"k":true})", "null"},
      {"Attachments not a string", JSONBody({{"Attachments", 7}}), "{}", "null"},
      {"Attachments not JSON", JSONBody({{"Attachments", util::Base64Std("[{")}}), "{}", "null",
       "decoding the labeled attachments"},
      // A badly typed entry is logged and left out; the entries around it are kept.
      {"one entry badly typed",
       JSONBody({{"Attachments",
                  AttachmentList(nlohmann::json::array(
                      {two_entries[0], {{"Id", 7}, {"FileName", "bad.txt"}}, two_entries[2]}))}}),
       "{}", both, "decoding the labeled attachments"},
      {"one entry not an object",
       JSONBody({{"Attachments",
                  AttachmentList(nlohmann::json::array({two_entries[0], "x", two_entries[2]}))}}),
       "{}", both, "decoding the labeled attachments"},
      {"an array of one bad entry",
       JSONBody({{"Attachments", AttachmentList(nlohmann::json::array({{{"FileName", 1}}}))}}),
       "{}", "null", "decoding the labeled attachments"},
      {"number through double", JSONBody({{"n", 9007199254740993ll}}),
       R"({"n":9.007199254740992e+15})", "null"},
      // Bodies in the plain compact form are taken as they stand; the near misses are parsed,
      // and both give what the members write.
      {"plain", JSONBody({{"Text", "hi there"}, {"replyTo", "abc"}, {"~", "\x7f"}}),
       "{\"Text\":\"hi there\",\"replyTo\":\"abc\",\"~\":\"\x7f\"}", "null"},
      {"plain, no members", JSONBody(nlohmann::json::object()), "{}", "null"},
      {"keys out of order", "\x03{\"b\":\"1\",\"a\":\"2\"}", R"({"a":"2","b":"1"})", "null"},
      {"blanks", "\x03{ \"a\" : \"x\" }", R"({"a":"x"})", "null"},
      {"key twice", "\x03{\"a\":\"1\",\"a\":\"2\"}",
       WriteJSON(nlohmann::json::parse(R"({"a":"1","a":"2"})"), false), "null"},
      {"null body", "\x03null", "null", "null"},
      {"escapes", JSONBody({{"a", "x\"y\\z\n"}, {"b", "<&>"}}),
       R"({"a":"x\"y\\z\n","b":"\u003c\u0026\u003e"})", "null"},
      {"non-ASCII", JSONBody({{"a", "caf\xC3\xA9 \xE2\x80\xA8"}}),
       "{\"a\":\"caf\xC3\xA9 \\u2028\"}", "null"},
      {"a value named Attachments", "\x03{\"a\":\"Attachments\"}", R"({"a":"Attachments"})",
       "null"},
  };
  for (const Case& c : cases) {
    // Names the case in failures, including those reported from inside ExpectStoredAsRegular.
    SCOPED_TRACE(c.name);
    MessageRow row;
    row.Id = Id('m');
    row.Author = Id('a');
    row.Channel = Id('c');
    row.Creation_time = 1487001234567;
    // A non-empty token keeps the message undeleted, which the "deleted":false searched for below
    // relies on.
    row.Deletion_token = "t";
    row.Text = "hi";
    row.Data = c.data;
    Result<view::Message> m = glue_.regularMessageFromRow(row);
    // error() is evaluated only if the check fails, so streaming it is fine for a successful
    // result.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->otherData, c.other_data);
    std::string frame = Frame(*m);
    // Including the next member pins down where the attachments value ends.
    EXPECT_NE(frame.find("\"attachments\":" + c.attachments + ",\"deleted\":false"),
              std::string::npos)
        << frame;
    if (c.logged) EXPECT_TRUE(log_.sink().Contains(c.logged)) << c.logged;
    ExpectStoredAsRegular(row);
  }
}

// One row is changed step by step and converted after each change, so every step builds on the
// values left by the earlier ones.
TEST_F(ViewConversionsTest, MessageRecord) {
  MessageRow row;
  row.Id = Id('m');
  row.Author = Id('a');
  row.Channel = Id('c');
  row.Creation_time = 1487001234567;
  row.Text = "x & y";
  row.Deletion_account = {};
  row.Deletion_token = "";  // deleted, though no deletion account or time
  EXPECT_EQ(Frame(*glue_.regularMessageFromRow(row)),
            R"({"id":")" + Text('m') + R"(","creationTime":1487001234567,"senderAccountId":")" +
                Text('a') + R"(","channelId":")" + Text('c') +
                R"(","text":"x \u0026 y","otherData":"","attachments":null,"deleted":true,)"
                R"("deletionAccountId":"","deletionTime":0,"integration":false})");
  ExpectStoredAsRegular(row);
  // Empty text, characters needing escapes, U+2028 and invalid UTF-8. No fixed output is given;
  // the two conversions only have to agree.
  for (const char* text : {"", "quote \" <&> \x01 caf\xC3\xA9 \xE2\x80\xA8", "bad \xC3 \xFF"}) {
    row.Text = text;
    ExpectStoredAsRegular(row);
  }
  row.Deletion_account = Id('d');
  // 2^53 + 1 again: replies write integers through double, so both records must round it alike.
  row.Deletion_time = 9007199254740993ull;
  ExpectStoredAsRegular(row);
  row.Author = Bytes(32, '\0');  // an inbound integration message
  // The deletion account and time set above are still there, yet the message counts as not
  // deleted: the token decides.
  row.Deletion_token = "t";
  Result<view::Message> m = glue_.regularMessageFromRow(row);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->integration);
  EXPECT_EQ(m->senderAccountId, "");
  EXPECT_FALSE(m->deleted);
  ExpectStoredAsRegular(row);

  // Valid JSON, but an array has no members to take, so the conversion fails instead of giving
  // "null".
  row.Data = std::string("\x03[1]");
  EXPECT_FALSE(glue_.regularMessageFromRow(row)) << "a JSON body that is not an object";
  ExpectStoredAsRegular(row);
  // Text that is not base64 fails the whole message, unlike the case above where the base64 is
  // good and the JSON inside is not, which is merely logged.
  row.Data = JSONBody({{"Attachments", "%%%"}});
  Result<view::Message> bad = glue_.regularMessageFromRow(row);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("base64.StdEncoding.DecodeString failed"), std::string::npos);
  ExpectStoredAsRegular(row);
}

// With the second argument true, a request counts as approved once its author appears in the
// organization's member history, whatever the state of that event.
TEST_F(ViewConversionsTest, JoinRequestApproval) {
  OrgJoinRequestRow row;
  row.Author = Id('a');
  row.Author_keyring = Id('k');
  row.Parent = Id('o');
  row.Creation_time = 7;
  auto member = [](char account, const char* state) {
    auto e = std::make_shared<OrgMemberEventRow>();
    e->Account = Id(account);
    e->State = state;
    return e;
  };
  // The handler captures this list by reference, so events added later show up in the next call.
  RowList<OrgMemberEventRow> history = {member('b', "o")};
  app_->onEnumerateOrgMemberHistory = [&](const Bytes& org) -> Result<RowList<OrgMemberEventRow>> {
    EXPECT_EQ(org, Id('o'));
    return history;
  };
  // The history holds only 'b', and the request is by 'a'.
  EXPECT_TRUE(glue_.ojrFromRow(row, true)->unapproved);
  history.push_back(member('a', "b"));  // a member once, removed since
  EXPECT_FALSE(glue_.ojrFromRow(row, true)->unapproved);
  // Without the check the request is reported as unapproved, even though the history now names its
  // author.
  EXPECT_TRUE(glue_.ojrFromRow(row, false)->unapproved);
  // Two calls with true and one with false so far, hence 2.
  EXPECT_EQ(app_->CallCount("EnumerateOrgMemberHistory"), 2u) << "not read without the check";
  EXPECT_EQ(Frame(*glue_.ojrFromRow(row, false)),
            R"({"accountId":")" + Text('a') + R"(","keyringId":")" + Text('k') + R"(","orgId":")" +
                Text('o') + R"(","unapproved":true,"username":"alice@example.org","creationTime":7})");
  app_->onEnumerateOrgMemberHistory = [](const Bytes&) -> Result<RowList<OrgMemberEventRow>> {
    return Fail("EnumerateOrgMemberHistory failed: gone");
  };
  // A history that cannot be read fails the conversion with the same text; it is not taken as
  // unapproved.
  EXPECT_EQ(glue_.ojrFromRow(row, true).error().Text(), "EnumerateOrgMemberHistory failed: gone");
  // The history handler still fails here, but with false it is not asked, so the account lookup is
  // what gives the error.
  row.Author = Id('z');
  EXPECT_EQ(glue_.ojrFromRow(row, false).error().Text(),
            "GetAccountFromID failed: no such account");
}

// Goes through the other record types, mainly where a value comes from a second lookup or where
// that lookup fails.
TEST_F(ViewConversionsTest, RecordsAndTheirFailures) {
  ChannelRow channel;
  channel.Id = Id('c');
  channel.Parent = Id('o');
  channel.Author = Id('a');
  channel.Author_keyring = Id('k');
  channel.Client_creation_time = 11;
  app_->onGetChannelName = [](const Bytes&) -> Result<std::shared_ptr<ChannelNameRow>> {
    return Fail("GetChannelName failed: wrong number of channel_name rows (0)");
  };
  // The name is kept in a row of its own; without it there is no channel record at all.
  EXPECT_EQ(glue_.channelFromRow(channel).error().Text(),
            "GetChannelName failed: wrong number of channel_name rows (0)");
  app_->onGetChannelName = [](const Bytes&) -> Result<std::shared_ptr<ChannelNameRow>> {
    auto n = std::make_shared<ChannelNameRow>();
    n->Name = "general";
    n->Purpose = "direct message";
    return n;
  };
  // Only the row and its name row are used, so unreadCount, lastMessage and members keep their
  // defaults, and the empty message is written out in full.
  EXPECT_EQ(Frame(*glue_.channelFromRow(channel)),
            R"({"id":")" + Text('c') + R"(","creationTime":11,"name":"general",)"
            R"("purpose":"direct message","orgId":")" + Text('o') + R"(","founderAccountId":")" +
                Text('a') + R"(","founderKeyRingId":")" + Text('k') +
                R"(","unreadCount":0,"lastMessage":{"id":"","creationTime":0,"senderAccountId":"",)"
                R"("channelId":"","text":"","otherData":"","attachments":null,"deleted":false,)"
                R"("deletionAccountId":"","deletionTime":0,"integration":false},"members":null})");

  AccountKeyRingRow ring;
  ring.Id = Id('k');
  ring.Parent = Id('b');
  // The account is the key ring's parent, and the fingerprint is the key ring id again.
  view::Peer peer = *glue_.peerFromRow(ring);
  EXPECT_EQ(peer.fingerprint, peer.keyRingId);
  EXPECT_EQ(peer.accountId, Text('b'));
  EXPECT_EQ(peer.username, "bob@example.org");

  PeerKeyRingVerificationRow v;
  v.Author_account = Id('a');
  v.Verified_account = Id('z');  // unknown
  // The author is known and the verified account is not; one missing account is enough to fail.
  EXPECT_FALSE(glue_.verificationFromRow(v));
  v.Verified_account = Id('b');
  v.Method = "qr";
  EXPECT_EQ(glue_.verificationFromRow(v)->peerUsername, "bob@example.org");
  // The failed verification counts two lookups, so the author is looked up before the verified
  // account. The channel conversions above made none.
  EXPECT_EQ(app_->CallCount("GetAccountFromID"), 5u);  // 1 for the peer, 2 + 2

  ChannelHWMRow hwm;
  hwm.Parent = Id('c');
  hwm.Device = Id('d');
  hwm.Message = Id('m');
  hwm.Creation_time = 3;
  // No lookup is involved, so the conversion returns a plain record, not a Result. The row's
  // Creation_time becomes updateTime.
  EXPECT_EQ(Frame(glue_.hwmFromRow(hwm)), R"({"accountId":"","orgId":"","channelId":")" +
                                              Text('c') + R"(","deviceId":")" + Text('d') +
                                              R"(","messageId":")" + Text('m') +
                                              R"(","updateTime":3})");

  ChannelSessionKeyRow key;
  key.Id = Id('s');
  EXPECT_EQ(glue_.channelSessionKeyFromRow(key).prevChannelSessionKeyId, "");
  ChannelSessionKeyShareRow share;
  share.Content = "\x01\x02";
  // The content is raw bytes, so it is shown in the base32 user form, not as text.
  EXPECT_EQ(glue_.channelSessionKeyShareFromRow(share).content, util::UserStrFromID("\x01\x02"));

  ProfileRow profile;
  profile.Content = "caf\xc3";  // not UTF-8: written as U+FFFD
  EXPECT_NE(Frame(glue_.profileFromRow(profile)).find("\"content\":\"caf\xEF\xBF\xBD\""),
            std::string::npos);

  ChannelMemberEventRow cm;
  cm.Account = Id('z');
  // The username needs the account, so an unknown one fails the conversion.
  EXPECT_FALSE(glue_.channelMemberFromRow(cm));
  cm.Account = Id('a');
  cm.State = "m";
  EXPECT_EQ(glue_.channelMemberFromRow(cm)->username, "alice@example.org");

  ChannelNameRow name_row;
  name_row.Channel = Id('c');
  app_->onGetChannel = [&](const Bytes&) -> Result<std::shared_ptr<ChannelRow>> {
    return std::make_shared<ChannelRow>(channel);
  };
  // The organization id is the parent of the channel fetched through GetChannel, not a value of
  // the name row.
  EXPECT_EQ(glue_.channelMessageFromRow(name_row)->orgId, Text('o'));
}

// The reply writer writes each record straight into the reply; what it writes must be
// exactly what the JSON value of the record gives through the reply's JSON writer: keys in
// byte order, numbers through double precision, escapes, null and [] for lists. Depth 9
// and the records nested below depth 3 pass the depths whose leads are made in advance.
template <class Value>
void ExpectReplyJSONAsFromTheValue(const Value& value) {
  // A State at depth 3 has its list of orgs at 4, each org at 5, the channels at 6 and 7, and
  // lastMessage at 8, the first depth without a lead made in advance.
  for (int depth : {0, 1, 3, 9}) {
    std::string written = "x";
    view::AppendReplyJSON(written, value, depth);
    std::string from_value = "x";
    using view::ToJSON;  // and glue::ToJSON for State
    // Turning the ordered object into a plain nlohmann::json is what sorts the keys.
    AppendJSON(from_value, nlohmann::json(ToJSON(value)), /*indent=*/true, depth);
    EXPECT_EQ(written, from_value) << "depth " << depth;
  }
}

TEST(ReplyWriter, WritesWhatTheRecordsJSONValueWrites) {
  // The NUL is added as a char because a literal converted to std::string would end at it. The
  // last text holds a cut-off sequence, a byte UTF-8 never uses, an encoded surrogate and a code
  // point above U+10FFFF.
  const std::string tricky[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("control \x01\x1f\x7f nul ") + '\0' + " end",
      "\n\r\t\b\f",
      "<script>&amp;</script>",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE2\x80\xA9",
      "invalid \xC3 \xFF \xED\xA0\x80 \xF4\x90\x80\x80 end",
  };
  // The last two exceed what a double holds exactly.
  const uint64_t numbers[] = {0, 1, 999999, 1000000, 1487001234567, 9007199254740993ull,
                              UINT64_MAX};

  std::vector<view::Message> messages;
  // Shifted indexes put each text in turn into id, sender and text. There are eight texts and
  // seven numbers, so at i = 7 the creation time wraps round to 0.
  for (size_t i = 0; i < std::size(tricky); ++i) {
    view::Message m;
    m.id = tricky[i];
    m.creationTime = numbers[i % std::size(numbers)];
    m.senderAccountId = tricky[(i + 1) % std::size(tricky)];
    m.channelId = Text('c');
    m.text = tricky[(i + 2) % std::size(tricky)];
    m.otherData = i % 2 == 0 ? "null" : R"({"a":"b<"})";
    // The remainder of i by 3 gives the three forms of the list: 0 leaves it null, 1 makes it [],
    // 2 gives two entries.
    if (i % 3 == 1) m.attachments.emplace();
    if (i % 3 == 2) m.attachments = std::vector<view::Attachment>{{tricky[i], "id-1"}, {"", ""}};
    m.deleted = i % 2 == 1;
    m.deletionTime = numbers[(i + 3) % std::size(numbers)];
    m.integration = i % 4 == 0;
    messages.push_back(m);
  }
  ExpectReplyJSONAsFromTheValue(messages);
  ExpectReplyJSONAsFromTheValue(std::vector<view::Message>{});
  ExpectReplyJSONAsFromTheValue(view::Message{});

  // messages[2] is one with attachments, so a list is nested inside a record inside a record.
  view::Channel with_all{.id = tricky[6], .creationTime = UINT64_MAX, .name = tricky[3],
                         .unreadCount = -5, .lastMessage = messages[2]};
  with_all.members = std::vector<view::ChannelMember>{
      {.eventId = tricky[2], .state = "joined", .username = tricky[7], .creationTime = 7},
      {}};
  // Engages members with an empty list, so it is written as []; the default Channel in the org
  // below has null.
  view::Channel no_members{.unreadCount = INT64_MIN};
  no_members.members.emplace();
  view::Org org{.id = "o", .name = tricky[5]};
  org.channels = std::vector<view::Channel>{with_all, no_members, view::Channel{}};

  State state;
  state.peers = {{.accountId = "a", .keyRingId = tricky[4], .username = tricky[6]}, {}};
  ExpectReplyJSONAsFromTheValue(state);  // "orgs" null
  state.orgs.emplace();
  ExpectReplyJSONAsFromTheValue(state);  // "orgs" []
  state.orgs->push_back(org);
  state.orgs->push_back(view::Org{});
  ExpectReplyJSONAsFromTheValue(state);

  // One pass for each remaining record type. Where a list ends in {}, that adds a record of
  // defaults and a comma between elements.
  ExpectReplyJSONAsFromTheValue(std::vector<view::OrgMember>{
      {.eventId = tricky[1], .username = tricky[7], .creationTime = numbers[4]}, {}});
  ExpectReplyJSONAsFromTheValue(std::vector<view::OrgJoinRequest>{
      {.unapproved = false, .username = tricky[3], .creationTime = numbers[3]}, {}});
  ExpectReplyJSONAsFromTheValue(std::vector<view::Verification>{
      {.creationTime = numbers[5], .verifierUsername = tricky[6], .verificationMethod = "qr"}});
  ExpectReplyJSONAsFromTheValue(
      std::vector<view::Profile>{{.creationTime = numbers[6], .item = "i", .content = tricky[5]}});
  ExpectReplyJSONAsFromTheValue(
      std::vector<view::IntegrationProfile>{{.integrationPubID = "p", .content = tricky[4]}});
  // From here on single records are written, without a list around them.
  ExpectReplyJSONAsFromTheValue(view::HWM{.channelId = "c", .updateTime = numbers[2]});
  ExpectReplyJSONAsFromTheValue(view::ChannelMessage{.id = "c", .name = tricky[6]});
  ExpectReplyJSONAsFromTheValue(view::MessageDeletion{.id = "m", .deletionTime = numbers[6]});
  ExpectReplyJSONAsFromTheValue(view::ChannelSessionKey{.id = "k", .creationTime = numbers[4]});
  ExpectReplyJSONAsFromTheValue(view::ChannelSessionKeyShare{.id = "s", .content = tricky[7]});
}

}  // namespace
}  // namespace quor::glue
