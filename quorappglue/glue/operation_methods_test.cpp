// The organisation, channel, message, attachment and search methods against the scripted
// application object, through the RPC endpoint: what each method calls, with which
// arguments, and what its reply carries.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/config/config.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/util/idtext.h"
#include "testing/app/fake_quorapp.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <list>
#include <string>
#include <vector>

namespace quor::glue {
namespace {

using client_backend::ChannelHWMRow;
using client_backend::ChannelNameRow;
using client_backend::ChannelRow;
using client_backend::MessageRow;
using client_backend::OrgRow;
using client_backend::PendingAttachment;
using quor::testing::FakeQuorApp;

using testfixture::kToken;

// The user form of an id; the tests use short readable ids, so that the operation's
// arguments can be shown as they arrive.
std::string T(const Bytes& id) { return util::UserStrFromID(id); }

// Joins raw ids with commas and no escaping: {"chan","two"} gives "[chan,two]" and an empty list
// gives "[]". The brackets keep an empty list visible in a recorded argument string.
std::string Show(const std::vector<Bytes>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
  return out + "]";
}

// What a scripted slot saw and whether it should fail.
struct Seen {
  // Written by the scripted slot in the short raw form of the ids and compared with the args of
  // the Case. Slots assign it, so a second run overwrites the first; the GetOrg slot of "NewOrg"
  // appends instead.
  std::string args;
  // Read when the slot runs, not when it is installed, so a test can set it after scripting and
  // the same slot then refuses.
  bool fail = false;
};

// A registry with one session (1) whose application object is `app`.
class MethodsTest : public ::testing::Test {
 protected:
  // The configuration is process-wide, so it is reset before the registry reads its own. The
  // checks are EXPECT and not ASSERT because an ASSERT returns from the function, which a
  // constructor does not allow.
  MethodsTest() {
    config::ResetForTest();
    EXPECT_TRUE(registry_.Config("{}"));
    EXPECT_TRUE(registry_.NewSession());
  }
  // Leaves no settings behind for the next test in the same process.
  ~MethodsTest() override { config::ResetForTest(); }

  // The reply of `method` with the parameter object `params` (a JSON object text).
  nlohmann::json Call(std::string_view method, std::string_view params) {
    // The request body is put together as plain text, without escaping, so `params` must already
    // be valid JSON. It becomes the single element of the "params" array.
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = "{\"token\":\"" + std::string(kToken) + "\",\"method\":\"" + std::string(method) +
             "\",\"params\":[" + std::string(params) + "]}";
    // Taken from the finished body; setting it any earlier would announce a wrong length.
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    // Only the body is kept, so the tests judge success and failure by its "error" and "result"
    // members and not by an HTTP status. A body that is not JSON makes the parse throw, which
    // fails the test.
    std::string body = endpoint_.Handle(r).body;
    return nlohmann::json::parse(body);
  }
  // The reply of `method` on session 1 with the further members `members` ("" or
  // "\"A\":1,...").
  nlohmann::json CallOn1(std::string_view method, std::string_view members) {
    // The comma is added only when members follow: "" gives {"SessionID":1}, and "Id":"s1" gives
    // {"SessionID":1,"Id":"s1"}. A leading comma in `members` would break the JSON.
    std::string params = "{\"SessionID\":1";
    if (!members.empty()) params += "," + std::string(members);
    return Call(method, params + "}");
  }

  // Declared first, so it is built before the registry and the endpoint and destroyed after them,
  // and can capture what they log during their whole life.
  quor::testing::LogCapture log_;
  // A list, because the scripted slots hold references to its elements: emplace_back on a list
  // leaves earlier elements where they are, while a growing vector would move them and leave the
  // slots dangling.
  std::list<Seen> seen_;
  // Shared with the registry through the factory below, so a slot set here is the one that a call
  // on session 1 reaches. It has to be declared above registry_, whose factory reads it.
  std::shared_ptr<FakeQuorApp> app_ = std::make_shared<FakeQuorApp>();
  // The factory hands out the fixture's own object instead of making a new one. The second
  // callback ignores the text it is given.
  SessionRegistry registry_{[this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return app_; },
                            [](std::string_view) {}};
  // Members are built in declaration order, so table_ and registry_ must stay above endpoint_,
  // whose constructor takes both.
  const MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken, registry_};
};

// Builds a row with fixed fields, so that replies can be written out in full: 'x' gives the id "x"
// and the text "text x". The deletion token is set on purpose of no deletion: the expected replies
// still say "deleted":false. Empty `data` appears as an empty "otherData".
std::shared_ptr<MessageRow> MessageRowOf(char id, Bytes data = "") {
  auto row = std::make_shared<MessageRow>();
  row->Id = std::string(1, id);
  row->Author = "a";
  row->Channel = "c";
  row->Creation_time = 7;
  row->Deletion_token = "t";
  row->Text = std::string("text ") + id;
  row->Data = std::move(data);
  return row;
}
// A row whose body does not convert: JSON that is not an object.
std::shared_ptr<MessageRow> BadRow(char id) { return MessageRowOf(id, "\x03[1]"); }

// A pending transfer whose answers are fixed at construction. The hash is the raw attachment id;
// the reply shows it in the form made by Str64FromID.
struct PendingFake final : PendingAttachment {
  PendingFake(Bytes h, bool d, bool s) : hash(std::move(h)), download(d), started(s) {}
  Bytes GetHash() const override { return hash; }
  bool IsDownload() const override { return download; }
  bool IsStarted() const override { return started; }
  Bytes hash;
  bool download;
  bool started;
};

// One method: its further parameters, the operations it calls (in order), the arguments
// the (first) operation received, its result, and whether an operation failure reaches
// the reply (the asynchronous search methods have none).
struct Case {
  // The RPC method name, which can differ from the operation it calls: "NewDirectConversation"
  // calls NewChannel. It also labels failures through SCOPED_TRACE.
  std::string method;
  // Members only, without the braces, the SessionID or a leading comma, since the test adds those;
  // empty when the method takes nothing else.
  std::string params;
  // Installs the slots on the fake. They capture the Seen by reference, so it must outlive every
  // call made through them.
  std::function<void(FakeQuorApp&, Seen&)> script;
  // The first entry also makes the expected refusal text, as "<name> refused", so the slot's Fail
  // text has to match it exactly.
  std::vector<std::string> calls;
  std::string args;
  std::string result;  // the reply's "result" as JSON text
  // When false, the refusal run is skipped. That is needed wherever the slot has no failure path,
  // as with Search, and for VerifyAttachmentDownload, whose empty `calls` has no first entry to
  // build the text from.
  bool can_fail = true;
};

// In this table the request and the reply carry ids in their user form, while the expected
// arguments carry the short raw form. An organisation id sent as T("org") and seen as "org"
// therefore shows that the method decoded it. Where the expected arguments hold O, C, M or G, the
// method passes the id on undecoded.
std::vector<Case> Cases() {
  const std::string O = T("org"), C = T("chan"), M = T("mem"), G = T("msg");
  const std::string o = "\"OrgID\":\"" + O + "\"", c = "\"ChannelID\":\"" + C + "\"";
  const std::string member = "\"MemberAccountID\":\"" + M + "\",\"MemberState\":\"admin\"";
  // Attachment ids have their own text form, made by Str64FromID and not by UserStrFromID, so T()
  // must not be used for them.
  const std::string att = util::Str64FromID("att");
  // The reply to a sent message carries only the new id and the creation time. The other fields
  // stay at their empty values, even "text", although the requests send "hi".
  const std::string sent = R"({"id":")" + T("new") + R"(","creationTime":1500000000123,)"
                           R"("senderAccountId":"","channelId":"","text":"","otherData":"",)"
                           R"("attachments":null,"deleted":false,"deletionAccountId":"",)"
                           R"("deletionTime":0,"integration":false})";
  return {
      {"NewOrg", R"("Discoverable":true,"Name":"acme")",
       [](FakeQuorApp& a, Seen& s) {
         // The answer has a null row, meaning that the organisation was stored, so the reply has
         // to come from the GetOrg slot below. The member count is 0 because the request names
         // none.
         a.onNewOrgWithRow = [&s](const std::string& name,
                                  const auto& members) -> Result<quorapp::NewOrgResult> {
           s.args = name + "|" + std::to_string(members.size());
           if (s.fail) return Fail("NewOrgWithRow refused");
           return quorapp::NewOrgResult{"new", nullptr};
         };
         // Appends to what the first slot wrote, so "acme|0|new" proves that the id answered by
         // NewOrgWithRow is the one read back. Each row field has its own value, so two swapped
         // fields would show in the reply.
         a.onGetOrg = [&s](const Bytes& id) -> Result<std::shared_ptr<OrgRow>> {
           s.args += "|" + id;
           auto row = std::make_shared<OrgRow>();
           row->Id = id;
           row->Client_creation_time = 5;
           row->Author = "f";
           row->Author_keyring = "k";
           row->Owner = "w";
           row->Name = "acme";
           return row;
         };
       },
       {"NewOrgWithRow", "GetOrg"}, "acme|0|new",
       R"({"id":")" + T("new") + R"(","creationTime":5,"founderAccountId":")" + T("f") +
           R"(","founderKeyRingId":")" + T("k") + R"(","ownerAccountId":")" + T("w") +
           R"(","name":"acme","channels":null})"},
      {"NewOrgJoinRequest", o,
       [](FakeQuorApp& a, Seen& s) {
         // A method without a result answers the JSON string "null", not the JSON value null; the
         // raw string in the expected result keeps the inner quotes for that reason.
         a.onNewOrgJoinRequest = [&s](const Bytes& org) -> Result<void> {
           s.args = org;
           if (s.fail) return Fail("NewOrgJoinRequest refused");
           return Ok();
         };
       },
       {"NewOrgJoinRequest"}, "org", R"("null")"},
      {"OrgAddMember", o + "," + member,
       [](FakeQuorApp& a, Seen& s) {
         a.onOrgAddMember = [&s](const Bytes& org, const Bytes& m, uint8_t st) -> Result<void> {
           // The state arrives as one byte: "admin" comes as 'a'. The cast to char puts the letter
           // into the text, where std::to_string would write 97.
           s.args = org + "|" + m + "|" + char(st);
           if (s.fail) return Fail("OrgAddMember refused");
           return Ok();
         };
       },
       {"OrgAddMember"}, "org|mem|a", R"("null")"},
      {"NewOrgMemberState", o + "," + member,
       [](FakeQuorApp& a, Seen& s) {
         // Takes the same arguments as OrgAddMember, so only the recorded operation name tells the
         // two methods apart.
         a.onNewOrgMemberState = [&s](const Bytes& org, const Bytes& m, uint8_t st) -> Result<void> {
           s.args = org + "|" + m + "|" + char(st);
           if (s.fail) return Fail("NewOrgMemberState refused");
           return Ok();
         };
       },
       {"NewOrgMemberState"}, "org|mem|a", R"("null")"},
      {"SetOrgMemberState", o + "," + member,
       [](FakeQuorApp& a, Seen& s) {
         // The operation takes a list of members, while the request has a single MemberAccountID;
         // it arrives as the one-element list "[mem]".
         a.onSetOrgMemberState = [&s](const Bytes& org, const std::vector<Bytes>& m,
                                      uint8_t st) -> Result<void> {
           s.args = org + "|" + Show(m) + "|" + char(st);
           if (s.fail) return Fail("SetOrgMemberState refused");
           return Ok();
         };
       },
       {"SetOrgMemberState"}, "org|[mem]|a", R"("null")"},
      {"OrgPreferences", o,
       [](FakeQuorApp& a, Seen& s) {
         // The order of the entries does not matter here, since the reply is compared as parsed
         // JSON, whose objects compare by key.
         a.onOrgPreferences = [&s](const Bytes& org) -> Result<quorapp::StringMap> {
           s.args = org;
           if (s.fail) return Fail("OrgPreferences refused");
           return quorapp::StringMap{{"b", "2"}, {"a", "1"}};
         };
       },
       {"OrgPreferences"}, "org", R"({"a":"1","b":"2"})"},
      {"SetOrgPreferences", o + R"(,"Preferences":{"k":"v"},"ClearPreferences":["x","y"])",
       [](FakeQuorApp& a, Seen& s) {
         // The reply of this method is the JSON value null, unlike the string "null" of the other
         // methods without a result.
         a.onSetOrgPreferences = [&s](const Bytes& org, const quorapp::StringMap& set,
                                      const std::vector<std::string>& clear) -> Result<void> {
           // Both containers are shown as JSON text, so the values to set and the keys to clear
           // stay distinct in the recorded string.
           s.args = org + "|" + nlohmann::json(set).dump() + "|" + nlohmann::json(clear).dump();
           if (s.fail) return Fail("SetOrgPreferences refused");
           return Ok();
         };
       },
       {"SetOrgPreferences"}, R"(org|{"k":"v"}|["x","y"])", "null"},
      {"NewAutoAddToChannelsPref",
       "\"OrgHashID\":\"" + O + "\",\"ChannelHashIDs\":[\"" + C + "\",\"" + T("two") + "\"]",
       [](FakeQuorApp& a, Seen& s) {
         // The ids are read from "OrgHashID" and "ChannelHashIDs" and arrive decoded, in the order
         // sent. The answer is bytes, so the reply carries it in standard base64 even though it is
         // already printable text.
         a.onNewAutoAddToChannelsPref = [&s](const Bytes& org,
                                             const std::vector<Bytes>& ch) -> Result<Bytes> {
           s.args = org + "|" + Show(ch);
           if (s.fail) return Fail("NewAutoAddToChannelsPref refused");
           return Bytes("MZXW6===");
         };
       },
       {"NewAutoAddToChannelsPref"}, "org|[chan,two]", "\"" + util::Base64Std("MZXW6===") + "\""},
      {"AutoAddToChannelsPref", R"("Data":"MZXW6===")",
       [](FakeQuorApp& a, Seen& s) {
         // "Data" reaches the operation as the text given, without a base64 step, and the raw ids
         // in the answer go out in their user form.
         a.onAutoAddToChannelsPref = [&s](const std::string& d) -> Result<std::vector<Bytes>> {
           s.args = d;
           if (s.fail) return Fail("AutoAddToChannelsPref refused");
           return std::vector<Bytes>{"chan", "two"};
         };
       },
       {"AutoAddToChannelsPref"}, "MZXW6===", "[\"" + C + "\",\"" + T("two") + "\"]"},
      {"NewChannel", o + R"(,"Name":"team")",
       [](FakeQuorApp& a, Seen& s) {
         // The empty part of "org||team|[]|-" is the parent: a plain channel is made without a
         // parent, without members and not direct.
         a.onNewChannel = [&s](const Bytes& org, const Bytes& parent, const std::string& name,
                               const std::vector<Bytes>& m, bool direct) -> Result<Bytes> {
           s.args = org + "|" + parent + "|" + name + "|" + Show(m) + "|" + (direct ? "direct" : "-");
           if (s.fail) return Fail("NewChannel refused");
           return Bytes("chan");
         };
       },
       {"NewChannel"}, "org||team|[]|-", "\"" + C + "\""},
      {"NewDirectConversation", o + ",\"MemberID\":\"" + M + "\"",
       [](FakeQuorApp& a, Seen& s) {
         // A direct conversation is a NewChannel call with an empty name, the one member in the
         // list and the direct flag set. This is why the expected call and the refusal text name
         // NewChannel.
         a.onNewChannel = [&s](const Bytes& org, const Bytes& parent, const std::string& name,
                               const std::vector<Bytes>& m, bool direct) -> Result<Bytes> {
           s.args = org + "|" + parent + "|" + name + "|" + Show(m) + "|" + (direct ? "direct" : "-");
           if (s.fail) return Fail("NewChannel refused");
           return Bytes("chan");
         };
       },
       {"NewChannel"}, "org|||[mem]|direct", "\"" + C + "\""},
      {"GetChannel", c,
       [](FakeQuorApp& a, Seen& s) {
         // The request has no organisation id; the "orgId" of the reply comes from the row's
         // Parent.
         a.onGetChannel = [&s](const Bytes& ch) -> Result<std::shared_ptr<ChannelRow>> {
           s.args = ch;
           if (s.fail) return Fail("GetChannel refused");
           auto row = std::make_shared<ChannelRow>();
           row->Id = ch;
           row->Parent = "org";
           row->Author = "f";
           row->Author_keyring = "k";
           row->Client_creation_time = 9;
           return row;
         };
         // Supplies the name and purpose, which the channel row does not carry. It records
         // nothing, so the arguments stay "chan", and it has no refusal of its own because the
         // refusal run expects the error of GetChannel. The unread count, last message and members
         // stay empty in the reply, as no operation is called for them.
         a.onGetChannelName = [](const Bytes&) -> Result<std::shared_ptr<ChannelNameRow>> {
           auto row = std::make_shared<ChannelNameRow>();
           row->Name = "team";
           row->Purpose = "p";
           return row;
         };
       },
       {"GetChannel", "GetChannelName"}, "chan",
       R"({"id":")" + C + R"(","creationTime":9,"name":"team","purpose":"p","orgId":")" + O +
           R"(","founderAccountId":")" + T("f") + R"(","founderKeyRingId":")" + T("k") +
           R"(","unreadCount":0,"lastMessage":{"id":"","creationTime":0,"senderAccountId":"",)"
           R"("channelId":"","text":"","otherData":"","attachments":null,"deleted":false,)"
           R"("deletionAccountId":"","deletionTime":0,"integration":false},"members":null})"},
      {"ChannelAddMember", o + "," + c + "," + member,
       [](FakeQuorApp& a, Seen& s) {
         // The three ids and the state all have different values, so arguments passed in the wrong
         // order would change "org|chan|mem|a".
         a.onChannelAddMember = [&s](const Bytes& org, const Bytes& ch, const Bytes& m,
                                     uint8_t st) -> Result<void> {
           s.args = org + "|" + ch + "|" + m + "|" + char(st);
           if (s.fail) return Fail("ChannelAddMember refused");
           return Ok();
         };
       },
       {"ChannelAddMember"}, "org|chan|mem|a", R"("null")"},
      {"NewChannelMemberState", o + "," + c + "," + member,
       [](FakeQuorApp& a, Seen& s) {
         a.onNewChannelMemberState = [&s](const Bytes& org, const Bytes& ch, const Bytes& m,
                                          uint8_t st) -> Result<void> {
           s.args = org + "|" + ch + "|" + m + "|" + char(st);
           if (s.fail) return Fail("NewChannelMemberState refused");
           return Ok();
         };
       },
       {"NewChannelMemberState"}, "org|chan|mem|a", R"("null")"},
      {"DeleteChannel", o + "," + c,
       [](FakeQuorApp& a, Seen& s) {
         a.onDeleteChannel = [&s](const Bytes& org, const Bytes& ch) -> Result<void> {
           s.args = org + "|" + ch;
           if (s.fail) return Fail("DeleteChannel refused");
           return Ok();
         };
       },
       {"DeleteChannel"}, "org|chan", R"("null")"},
      {"RotateChannelSessionKey", o + "," + c,
       [](FakeQuorApp& a, Seen& s) {
         // Receives the same two ids as DeleteChannel, so the recorded name is what shows that the
         // right one of the two was called.
         a.onRotateChannelSessionKey = [&s](const Bytes& org, const Bytes& ch) -> Result<void> {
           s.args = org + "|" + ch;
           if (s.fail) return Fail("RotateChannelSessionKey refused");
           return Ok();
         };
       },
       {"RotateChannelSessionKey"}, "org|chan", R"("null")"},
      {"SetChannelRetentionPolicy", o + "," + c + R"(,"MaxDays":-1,"MaxMessages":30)",
       [](FakeQuorApp& a, Seen& s) {
         // A limit of -1 reaches the operation as the largest int32_t, 2147483647, while 30 passes
         // unchanged. The slot shows both numbers, so exchanged limits would be noticed.
         a.onSetChannelRetentionPolicy = [&s](const Bytes& org, const Bytes& ch, int32_t d,
                                              int32_t m) -> Result<void> {
           s.args = org + "|" + ch + "|" + std::to_string(d) + "|" + std::to_string(m);
           if (s.fail) return Fail("SetChannelRetentionPolicy refused");
           return Ok();
         };
       },
       {"SetChannelRetentionPolicy"}, "org|chan|2147483647|30", R"("null")"},
      // Messages.
      {"SendMessage",
       o + "," + c + R"(,"Text":"hi","OtherData":{"k":1},"Attachments":[{"filename":"a.png","id":")" + att + R"("}])",
       [](FakeQuorApp& a, Seen& s) {
         // `other` is a pointer so that a message without other data can be told from one with an
         // empty object; it must be tested before use.
         a.onSendMessage = [&s](const Bytes& org, const Bytes& ch, const std::string& text,
                                const nlohmann::json* other,
                                const std::vector<apptypes::LabeledAttachmentPubID>& atts,
                                const std::vector<Bytes>& notify) -> Result<quorapp::SentMessage> {
           s.args = org + "|" + ch + "|" + text + "|" + (other ? other->dump() : "none") + "|";
           // Each attachment is written as "id:name;". The id is still the text from the request,
           // not the decoded "att", because this operation takes the public form.
           for (const auto& x : atts) s.args += x.AttachmentPubID + ":" + x.FileName + ";";
           s.args += "|" + Show(notify);
           if (s.fail) return Fail("SendMessage refused");
           // The raw id "new" and this time are the two values that the expected `sent` record
           // shows, the id in its user form.
           return quorapp::SentMessage{"new", 1500000000123};
         };
       },
       {"SendMessage"}, "org|chan|hi|{\"k\":1}|" + att + ":a.png;|[]", sent},
      {"SendMessageWithNotification",
       o + "," + c + R"(,"Text":"hi","PushNotifyAccountIDs":[")" + M + "\",\"" + T("two") + "\"]",
       [](FakeQuorApp& a, Seen& s) {
         // Shares its operation with SendMessage. Here the request leaves out the other data and
         // attachments, which arrive as a null pointer and an empty list, and fills the notify
         // list, which keeps its order: "[mem,two]".
         a.onSendMessage = [&s](const Bytes& org, const Bytes& ch, const std::string& text,
                                const nlohmann::json* other,
                                const std::vector<apptypes::LabeledAttachmentPubID>& atts,
                                const std::vector<Bytes>& notify) -> Result<quorapp::SentMessage> {
           s.args = org + "|" + ch + "|" + text + "|" + (other ? other->dump() : "none") + "|" +
                    std::to_string(atts.size()) + "|" + Show(notify);
           if (s.fail) return Fail("SendMessage refused");
           return quorapp::SentMessage{"new", 1500000000123};
         };
       },
       {"SendMessage"}, "org|chan|hi|none|0|[mem,two]", sent},
      {"MarkMessagesDeleted", o + "," + c + ",\"Messages\":[\"" + G + "\",\"" + T("m2") + "\"]",
       [](FakeQuorApp& a, Seen& s) {
         // The message ids arrive decoded and in the order of the request.
         a.onMarkMessagesDeleted = [&s](const Bytes& org, const Bytes& ch,
                                        const std::vector<Bytes>& ids) -> Result<void> {
           s.args = org + "|" + ch + "|" + Show(ids);
           if (s.fail) return Fail("MarkMessagesDeleted refused");
           return Ok();
         };
       },
       {"MarkMessagesDeleted"}, "org|chan|[msg,m2]", R"("null")"},
      {"SetChannelReadHWM", o + "," + c + ",\"MessageID\":\"" + G + "\"",
       [](FakeQuorApp& a, Seen& s) {
         a.onSetChannelReadHWM = [&s](const Bytes& org, const Bytes& ch, const Bytes& m) -> Result<void> {
           s.args = org + "|" + ch + "|" + m;
           if (s.fail) return Fail("SetChannelReadHWM refused");
           return Ok();
         };
       },
       {"SetChannelReadHWM"}, "org|chan|msg", R"("null")"},
      {"GetChannelReadHWM", o + "," + c,
       [](FakeQuorApp& a, Seen& s) {
         // The reply is made from the row: Parent becomes "channelId" and Creation_time becomes
         // "updateTime". The "orgId" stays empty although the request names an organisation.
         a.onGetChannelReadHWM = [&s](const Bytes& org,
                                      const Bytes& ch) -> Result<std::shared_ptr<ChannelHWMRow>> {
           s.args = org + "|" + ch;
           if (s.fail) return Fail("GetChannelReadHWM refused");
           auto row = std::make_shared<ChannelHWMRow>();
           row->Parent = ch;
           row->Device = "dev";
           row->Message = "msg";
           row->Creation_time = 44;
           return row;
         };
       },
       {"GetChannelReadHWM"}, "org|chan",
       R"({"accountId":"","orgId":"","channelId":")" + C + R"(","deviceId":")" + T("dev") +
           R"(","messageId":")" + G + R"(","updateTime":44})"},
      {"GetUnreadCount", o + "," + c,
       [](FakeQuorApp& a, Seen& s) {
         // The count goes out as a JSON number, 12, and not as a string.
         a.onGetUnreadCount = [&s](const Bytes& org, const Bytes& ch) -> Result<int> {
           s.args = org + "|" + ch;
           if (s.fail) return Fail("GetUnreadCount refused");
           return 12;
         };
       },
       {"GetUnreadCount"}, "org|chan", "12"},
      // Attachments.
      {"NewAttachment", o + R"(,"FilePath":"/tmp/a b.png")",
       [](FakeQuorApp& a, Seen& s) {
         // The path arrives with its space intact, and the answered id text goes into the reply as
         // it is, neither decoded nor encoded again.
         a.onNewAttachment = [&s](const Bytes& org, const std::string& path) -> Result<std::string> {
           s.args = org + "|" + path;
           if (s.fail) return Fail("NewAttachment refused");
           return std::string("YXR0_-==");
         };
       },
       {"NewAttachment"}, "org|/tmp/a b.png", R"("YXR0_-==")"},
      {"NewAttachmentBytes", o + R"(,"Bytes":"aGVsbG8=")",
       [](FakeQuorApp& a, Seen& s) {
         // Unlike a file path, the inline content is base64 in the request and decoded before the
         // call: "aGVsbG8=" arrives as "hello".
         a.onNewAttachmentBytes = [&s](const Bytes& org, const Bytes& content) -> Result<std::string> {
           s.args = org + "|" + content;
           if (s.fail) return Fail("NewAttachmentBytes refused");
           return std::string("YXR0_-==");
         };
       },
       {"NewAttachmentBytes"}, "org|hello", R"("YXR0_-==")"},
      {"StartAttachmentDownload",
       o + ",\"AttachmentID\":\"" + att + "\"," + c + ",\"MessageID\":\"" + G + "\"",
       [](FakeQuorApp& a, Seen& s) {
         // The operation takes the attachment id first, ahead of the organisation. Here the id
         // does arrive decoded, as "att", unlike the attachment ids of SendMessage.
         a.onStartAttachmentDownload = [&s](const Bytes& at, const Bytes& org, const Bytes& ch,
                                            const Bytes& m) -> Result<void> {
           s.args = at + "|" + org + "|" + ch + "|" + m;
           if (s.fail) return Fail("StartAttachmentDownload refused");
           return Ok();
         };
       },
       {"StartAttachmentDownload"}, "att|org|chan|msg", R"("null")"},
      {"CancelAttachmentDownload", "\"AttachmentID\":\"" + att + "\"",
       [](FakeQuorApp& a, Seen& s) {
         a.onCancelAttachmentDownload = [&s](const Bytes& at) -> Result<void> {
           s.args = at;
           if (s.fail) return Fail("CancelAttachmentDownload refused");
           return Ok();
         };
       },
       {"CancelAttachmentDownload"}, "att", R"("null")"},
      {"CancelAttachmentUpload", "\"AttachmentID\":\"" + att + "\"",
       [](FakeQuorApp& a, Seen& s) {
         // Differs from the download case only in the operation called, which the list of recorded
         // names checks.
         a.onCancelAttachmentUpload = [&s](const Bytes& at) -> Result<void> {
           s.args = at;
           if (s.fail) return Fail("CancelAttachmentUpload refused");
           return Ok();
         };
       },
       {"CancelAttachmentUpload"}, "att", R"("null")"},
      {"EnumeratePendingAttachmentTransfers", "",
       [](FakeQuorApp& a, Seen& s) {
         a.onEnumeratePendingAttachmentTransfers =
             [&s]() -> Result<quorapp::RowList<PendingAttachment>> {
           // The operation has no arguments, so a dash marks that the slot ran.
           s.args = "-";
           if (s.fail) return Fail("EnumeratePendingAttachmentTransfers refused");
           // The two rows have opposite flags, so a reply that exchanged "download" and "started"
           // would not match.
           return quorapp::RowList<PendingAttachment>{
               std::make_shared<PendingFake>("up", false, true),
               std::make_shared<PendingFake>("down", true, false)};
         };
       },
       {"EnumeratePendingAttachmentTransfers"}, "-",
       R"([{"attachmentId":")" + util::Str64FromID("up") +
           R"(","download":false,"started":true},{"attachmentId":")" +
           util::Str64FromID("down") + R"(","download":true,"started":false}])"},
      {"StoredAttachmentPath", o + ",\"AttachmentID\":\"" + att + "\"",
       [](FakeQuorApp& a, Seen& s) {
         a.onStoredAttachmentPath = [&s](const Bytes& org, const Bytes& at) -> Result<std::string> {
           s.args = org + "|" + at;
           if (s.fail) return Fail("StoredAttachmentPath refused");
           return std::string("/files/a.png");
         };
       },
       {"StoredAttachmentPath"}, "org|att", R"("/files/a.png")"},
      {"UpdateAttachmentPath", "\"AttachmentID\":\"" + att + R"(","NewPath":"/n.png")",
       [](FakeQuorApp& a, Seen& s) {
         // Only the attachment id is decoded; the new path passes as given.
         a.onUpdateAttachmentPath = [&s](const Bytes& at, const std::string& p) -> Result<void> {
           s.args = at + "|" + p;
           if (s.fail) return Fail("UpdateAttachmentPath refused");
           return Ok();
         };
       },
       {"UpdateAttachmentPath"}, "att|/n.png", R"("null")"},
      {"VerifyAttachmentDownload", o + ",\"AttachmentID\":\"" + att + "\"",
       [](FakeQuorApp&, Seen&) {}, {}, "", R"("null")", false},
      // Search.
      {"Search", o + "," + c + R"(,"Search":"hello world")",
       [](FakeQuorApp& a, Seen& s) {
         // The slot returns the rows directly and not a Result, so there is no failure to script.
         // In the reply each message is wrapped as {"type":"message","data":...}.
         a.onSearch = [&s](const Bytes& org, const Bytes& ch, const std::string& text) {
           s.args = org + "|" + ch + "|" + text;
           return quorapp::RowList<MessageRow>{MessageRowOf('x')};
         };
       },
       {"Search"}, "org|chan|hello world",
       R"([{"type":"message","data":{"id":")" + T("x") + R"(","creationTime":7,"senderAccountId":")" +
           T("a") + R"(","channelId":")" + T("c") +
           R"(","text":"text x","otherData":"","attachments":null,"deleted":false,)"
           R"("deletionAccountId":"","deletionTime":0,"integration":false}}])",
       false},
      {"StartSearch", R"("Id":"s1","Url":"kestivon://search?q=x","Options":{"Users":[")" + M + "\"]}",
       [](FakeQuorApp& a, Seen& s) {
         // The user ids in the options stay in the form sent, so the expected arguments contain M
         // and not "mem".
         a.onStartSearch = [&s](const std::string& id, const std::string& url,
                                const search::SearchOptions& opt) {
           s.args = id + "|" + url + "|" + nlohmann::json(opt.Users).dump();
           search::Overview ov;
           ov.Results = 3;
           // The organisations are optional and have to be created before they are filled. The map
           // keys are already in user form and appear unchanged in the reply. The overall
           // "finished" stays false while the one organisation is finished, since the two flags
           // are separate.
           ov.Orgs.emplace();
           (*ov.Orgs)[T("org")] = search::OrgOverview{3, true, {{T("chan"), 3}}};
           return ov;
         };
       },
       {"StartSearch"}, "s1|kestivon://search?q=x|[\"" + M + "\"]",
       R"({"error":"","results":3,"finished":false,"orgs":{")" + O +
           R"(":{"results":3,"finished":true,"channels":{")" + C + R"(":3}}}})",
       false},
      {"PollSearch", R"("Id":"s1")",
       [](FakeQuorApp& a, Seen& s) {
         // An id without a search is reported inside the result; the "error" of the reply itself
         // stays empty.
         a.onPollSearch = [&s](const std::string& id) {
           s.args = id;
           return search::OverviewWithoutSearch("ID is not in use");
         };
       },
       {"PollSearch"}, "s1", R"({"error":"ID is not in use","results":0,"finished":false,"orgs":null})",
       false},
      {"DestroySearch", R"("Id":"s1")",
       [](FakeQuorApp& a, Seen& s) { a.onDestroySearch = [&s](const std::string& id) { s.args = id; }; },
       {"DestroySearch"}, "s1", "{}", false},
      {"SearchMessageResults",
       "\"Id\":\"s1\",\"OrgId\":\"" + O + "\",\"ChannelId\":\"" + C + R"(","Start":2,"Stop":5)",
       [](FakeQuorApp& a, Seen& s) {
         // The organisation and channel ids are passed on as strings in user form, which is why O
         // and C are expected here, while "Search" receives them decoded.
         a.onSearchMessageResults = [&s](const std::string& id, const std::string& org,
                                         const std::string& ch, search::SumT start,
                                         search::SumT stop) {
           s.args = id + "|" + org + "|" + ch + "|" + std::to_string(start) + "|" + std::to_string(stop);
           // The row that does not convert stands first, so the null in the expected messages
           // shows that a page keeps the position of its rows.
           return search::MessageResults{"", {BadRow('b'), MessageRowOf('x')}};
         };
       },
       {"SearchMessageResults"}, "s1|" + O + "|" + C + "|2|5",
       R"({"error":"","messages":[null,{"id":")" + T("x") +
           R"(","creationTime":7,"senderAccountId":")" + T("a") + R"(","channelId":")" + T("c") +
           R"(","text":"text x","otherData":"","attachments":null,"deleted":false,)"
           R"("deletionAccountId":"","deletionTime":0,"integration":false}]})",
       false},
      {"SearchMessageContext",
       "\"Id\":\"s1\",\"ChannelId\":\"" + C + "\",\"MessageId\":\"" + G + R"(","Before":3,"After":-1)",
       [](FakeQuorApp& a, Seen& s) {
         // A count of -1 passes through unchanged; it is not turned into a largest value as the
         // retention limits are.
         a.onSearchMessageContext = [&s](const std::string& id, const std::string& ch,
                                         const std::string& m, int64_t before, int64_t after) {
           s.args = id + "|" + ch + "|" + m + "|" + std::to_string(before) + "|" + std::to_string(after);
           return search::MessageContext{"Message not found", {}, {}};
         };
       },
       {"SearchMessageContext"}, "s1|" + C + "|" + G + "|3|-1",
       R"({"error":"Message not found","before":[],"after":[]})", false},
  };
}

// Every method: the operations called in order with their arguments, the reply's result,
// an operation error passed unchanged, and the session check before anything is called.
TEST_F(MethodsTest, EveryMethodCallsItsOperationAndAnswersItsResult) {
  std::vector<Case> cases = Cases();
  // Guards against a case being dropped unnoticed, and has to be changed whenever a case is added
  // or removed.
  ASSERT_EQ(cases.size(), 38u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeQuorApp* fake = app_.get();
    // The session check comes first: nothing is called.
    size_t before = fake->Calls().size();
    // Zero and a negative number are both answered with "Invalid session: 0", so -5 does not
    // appear in the text. The 9 is a valid number with no session behind it and gets the other
    // message.
    for (std::string session : {"0", "-5", "9"}) {
      std::string params = "{\"SessionID\":" + session + (c.params.empty() ? "" : ",") + c.params + "}";
      nlohmann::json reply = Call(c.method, params);
      EXPECT_EQ(reply["error"], session == "9" ? "Unknown session" : "Invalid session: 0");
      EXPECT_EQ(reply["result"], "");
    }
    // The fake keeps its calls over all cases, so the count is compared with the one taken before.
    // The same number later marks where the calls of this case begin.
    EXPECT_EQ(fake->Calls().size(), before);

    Seen& seen = seen_.emplace_back();  // slots keep referring to it
    // Replaces a slot left by an earlier case: "NewDirectConversation" overwrites the NewChannel
    // slot, so the call is recorded in its own Seen.
    c.script(*fake, seen);
    nlohmann::json reply = CallOn1(c.method, c.params);
    EXPECT_EQ(reply["error"], "");
    // Both sides are parsed JSON, so spacing and member order in the expected text are free, but a
    // number and a string, or null and "null", still differ.
    EXPECT_EQ(reply["result"], nlohmann::json::parse(c.result)) << reply["result"].dump();
    // Taken before the refusal run, whose calls would otherwise be counted as well. Only the part
    // from `before` on belongs to this case.
    std::vector<std::string> calls = fake->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              c.calls);
    EXPECT_EQ(seen.args, c.args);
    if (c.can_fail) {
      // The installed slot reads the flag through its reference, so the same call now fails
      // without scripting it again.
      seen.fail = true;
      reply = CallOn1(c.method, c.params);
      // The whole text is compared, so a prefix added by the method on the way would fail the
      // test.
      EXPECT_EQ(reply["error"], c.calls[0] + " refused");
      EXPECT_EQ(reply["result"], "");
    }
  }
}

// "NewOrg" reads the new organisation back. Only when the read finds no row and the
// operation answered the row of an organisation the store refused is the record made from
// that row; a stored row comes first, and every other failure of the read is the error.
TEST_F(MethodsTest, NewOrgAnswersTheUnstoredRowOnlyWhenTheReadFindsNone) {
  // Makes rows that differ only in their name, so the name in the reply tells which row the record
  // was made from.
  auto row = [](const char* name) {
    auto r = std::make_shared<OrgRow>();
    r->Id = "new";
    r->Client_creation_time = 5;
    r->Author = "f";
    r->Author_keyring = "k";
    r->Owner = "f";
    r->Name = name;
    return r;
  };
  // Wraps the no-rows error, so it still counts as one although it carries a context. The `closed`
  // error below comes from the same read but is of another kind.
  const Error no_row = quorerr::ErrNoRows.Wrap("GetOrg");
  const Error closed = Error::New("GetOrg failed: no account is open");
  struct ReadBack {
    const char* name;
    bool unstored;                 // the operation answers an unstored row ("unstored")
    // What the scripted GetOrg answers: a stored row or an error.
    Result<std::shared_ptr<OrgRow>> read;
    std::string want_name;         // the record's name; empty: the call fails
    std::string want_error;
  };
  // Covers both conditions separately. The unstored row is used in the first case only; a stored
  // row wins in the second, another kind of error is passed on in the third, and in the fourth
  // there is no row to fall back on, so even the no-rows error reaches the reply.
  const ReadBack cases[] = {
      {"refused, no row", true, Fail(no_row), "unstored", ""},
      {"refused, stored since", true, row("stored"), "stored", ""},
      {"refused, session closed", true, Fail(closed), "", closed.Text()},
      {"taken, no row", false, Fail(no_row), "", no_row.Text()},
  };
  for (const ReadBack& c : cases) {
    SCOPED_TRACE(c.name);
    // Both slots capture the case by reference, so they are valid only during this turn of the
    // loop; the next turn installs new ones.
    app_->onNewOrgWithRow = [&](const std::string&, const auto&) -> Result<quorapp::NewOrgResult> {
      return quorapp::NewOrgResult{"new", c.unstored ? row("unstored") : nullptr};
    };
    app_->onGetOrg = [&](const Bytes&) { return c.read; };
    // The name sent, "acme", is in neither row, so a record built from the request would be
    // noticed.
    nlohmann::json reply = CallOn1("NewOrg", R"("Name":"acme")");
    EXPECT_EQ(reply["error"], c.want_error);
    if (c.want_name.empty()) {
      EXPECT_EQ(reply["result"], "");
      continue;
    }
    EXPECT_EQ(reply["result"],
              nlohmann::json::parse(R"({"id":")" + T("new") + R"(","creationTime":5,)" +
                                    R"("founderAccountId":")" + T("f") +
                                    R"(","founderKeyRingId":")" + T("k") +
                                    R"(","ownerAccountId":")" + T("f") + R"(","name":")" +
                                    c.want_name + R"(","channels":null})"));
  }
}

// The conversions of the fields: member-state letters, retention limits, the auto-add
// channel list, other data, attachments, inline bytes and attachment ids.
TEST_F(MethodsTest, FieldConversions) {
  // Names no member: the checks below look only at the state, and a missing MemberAccountID does
  // not stop the call.
  const std::string o = "\"OrgID\":\"" + T("org") + "\",\"ChannelID\":\"" + T("chan") + "\"";
  std::string state;
  app_->onOrgAddMember = [&](const Bytes&, const Bytes&, uint8_t st) -> Result<void> {
    // Keeps the one byte that arrives: "member" gives "m", and the unknown "zz" gives "z", its
    // first letter.
    state = std::string(1, char(st));
    return Ok();
  };
  EXPECT_EQ(CallOn1("OrgAddMember", o + R"(,"MemberState":"member")")["result"], "null");
  EXPECT_EQ(state, "m");
  EXPECT_EQ(CallOn1("OrgAddMember", o + R"(,"MemberState":"zz")")["result"], "null");
  EXPECT_EQ(state, "z") << "the letter is not judged here";

  // An empty state calls nothing, in each of the five methods.
  for (const char* method : {"OrgAddMember", "NewOrgMemberState", "SetOrgMemberState",
                             "ChannelAddMember", "NewChannelMemberState"}) {
    SCOPED_TRACE(method);
    // The second form leaves the member out altogether; it has to be refused just like an empty
    // text.
    for (const char* given : {R"(,"MemberState":"")", ""}) {
      nlohmann::json reply = CallOn1(method, o + given);
      EXPECT_EQ(reply["error"], std::string(method) + " failed: MemberState is empty");
      EXPECT_EQ(reply["result"], "");
    }
  }
  // The two calls are those with "member" and "zz" above; the ten requests with an empty or
  // missing state added none.
  EXPECT_EQ(app_->Calls().size(), 2u);

  // Retention limits: -1 is no limit, each field on its own; every other value passes.
  std::string limits;
  app_->onSetChannelRetentionPolicy = [&](const Bytes&, const Bytes&, int32_t d, int32_t m) -> Result<void> {
    limits = std::to_string(d) + "," + std::to_string(m);
    return Ok();
  };
  // The second pair shows that only -1 is special: -2 passes as -2. The third shows that 0 passes
  // as 0 and is not taken as having no limit.
  const std::pair<const char*, const char*> retention[] = {
      {R"("MaxDays":-1,"MaxMessages":30)", "2147483647,30"},
      {R"("MaxDays":-2,"MaxMessages":-1)", "-2,2147483647"},
      {R"("MaxDays":0,"MaxMessages":0)", "0,0"},
      {R"("MaxDays":-1,"MaxMessages":-1)", "2147483647,2147483647"},
  };
  for (const auto& [given, want] : retention) {
    EXPECT_EQ(CallOn1("SetChannelRetentionPolicy", o + "," + given)["result"], "null");
    EXPECT_EQ(limits, want) << given;
  }

  // The auto-add preference needs channels.
  for (const char* given : {R"(,"ChannelHashIDs":[])", ""}) {
    nlohmann::json reply =
        CallOn1("NewAutoAddToChannelsPref", "\"OrgHashID\":\"" + T("org") + "\"" + given);
    // The space at the end belongs to the expected text, since the whole string is compared.
    EXPECT_EQ(reply["error"], "NewAutoAddToChannelsPref: len(args.ChannelHashIDs) == 0 ");
  }
  EXPECT_EQ(app_->CallCount("NewAutoAddToChannelsPref"), 0u);

  // Other data: absent or null give none; an object, even empty, gives the map.
  std::string other;
  std::string attachments;
  app_->onSendMessage = [&](const Bytes&, const Bytes&, const std::string&, const nlohmann::json* d,
                            const std::vector<apptypes::LabeledAttachmentPubID>& atts,
                            const std::vector<Bytes>&) -> Result<quorapp::SentMessage> {
    other = d ? d->dump() : "none";
    // This slot appends, so without the clear the attachments of earlier calls would remain in the
    // text.
    attachments.clear();
    for (const auto& a : atts) attachments += a.FileName + "=" + a.AttachmentPubID + ";";
    return quorapp::SentMessage{"m", 1};
  };
  // An explicit null counts as absent, while {} arrives as an object. The pointer is what keeps
  // these two apart.
  const std::pair<const char*, const char*> others[] = {
      {"", "none"}, {R"(,"OtherData":null)", "none"}, {R"(,"OtherData":{})", "{}"},
      {R"(,"OtherData":{"k":1})", R"({"k":1})"}};
  for (const char* method : {"SendMessage", "SendMessageWithNotification"}) {
    for (const auto& [given, want] : others) {
      EXPECT_EQ(CallOn1(method, o + given)["error"], "");
      EXPECT_EQ(other, want) << method << given;
    }
  }
  // Attachment ids travel as sent, in order, never decoded.
  CallOn1("SendMessage", o + R"(,"Attachments":[{"FileName":"b.txt","ID":"not*base64"},)"
                             R"({"filename":"a.txt","id":"YWJj"}])");
  // The first attachment uses the keys "FileName" and "ID" and the second "filename" and "id";
  // both are read. The text "not*base64" passes, which shows that the id is not decoded on the
  // way.
  EXPECT_EQ(attachments, "b.txt=not*base64;a.txt=YWJj;");

  // Inline bytes are strict standard base64: a bad text calls nothing.
  for (const char* bad : {"*", "aGVsbG8", "aGVsbG8-"}) {
    // The three texts fail for different reasons: a character outside the alphabet, missing
    // padding, and a "-", which only the URL form of base64 uses.
    nlohmann::json reply = CallOn1("NewAttachmentBytes", o + ",\"Bytes\":\"" + bad + "\"");
    // Searches for the fixed part of the message only, because the position that follows it
    // depends on the text.
    EXPECT_NE(reply["error"].get<std::string>().find("illegal base64 data at input byte"),
              std::string::npos)
        << bad << ": " << reply["error"];
    EXPECT_EQ(reply["result"], "");
  }
  EXPECT_EQ(app_->CallCount("NewAttachmentBytes"), 0u);

  // An empty attachment id cancels nothing; one that does not decode reaches the operation.
  Bytes cancelled = "unset";
  app_->onCancelAttachmentUpload = [&](const Bytes& id) -> Result<void> {
    cancelled = id;
    return Ok();
  };
  for (const char* method : {"CancelAttachmentDownload", "CancelAttachmentUpload"}) {
    // An empty id and a missing one are treated alike, so both must stop before the operation.
    for (const char* given : {R"("AttachmentID":"")", ""}) {
      EXPECT_EQ(CallOn1(method, given)["error"], "Invalid (empty) attachment ID") << method;
    }
  }
  EXPECT_EQ(app_->CallCount("CancelAttachmentDownload") + app_->CallCount("CancelAttachmentUpload"), 0u);
  EXPECT_EQ(CallOn1("CancelAttachmentUpload", R"("AttachmentID":"***")")["result"], "null");
  // The id that does not decode arrives as an empty one. The variable started as "unset", so the
  // empty value can only have been written by the slot.
  EXPECT_EQ(cancelled, "");
}

// Empty answers keep their forms: null for an empty auto-add list, {} for no preferences,
// [] for empty lists.
TEST_F(MethodsTest, EmptyAnswers) {
  // The slots in this test ignore their arguments, since only the form of an empty answer matters.
  app_->onAutoAddToChannelsPref = [](const std::string&) -> Result<std::vector<Bytes>> {
    return std::vector<Bytes>{};
  };
  app_->onOrgPreferences = [](const Bytes&) -> Result<quorapp::StringMap> { return quorapp::StringMap{}; };
  app_->onEnumeratePendingAttachmentTransfers = []() -> Result<quorapp::RowList<PendingAttachment>> {
    return quorapp::RowList<PendingAttachment>{};
  };
  app_->onSearch = [](const Bytes&, const Bytes&, const std::string&) {
    return quorapp::RowList<MessageRow>{};
  };
  app_->onSearchMessageResults = [](const std::string&, const std::string&, const std::string&,
                                    search::SumT, search::SumT) {
    return search::MessageResults{"ID not in use", {}};
  };
  // The expected values keep null, {} and [] apart, which compare as different in JSON. The
  // nullptr becomes the JSON value null.
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"AutoAddToChannelsPref", nullptr},
      {"OrgPreferences", nlohmann::json::object()},
      {"EnumeratePendingAttachmentTransfers", nlohmann::json::array()},
      {"Search", nlohmann::json::array()},
      {"SearchMessageResults", {{"error", "ID not in use"}, {"messages", nlohmann::json::array()}}},
  };
  for (const auto& [method, want] : cases) {
    // Sends the session alone: the missing members do not make these methods fail.
    nlohmann::json reply = CallOn1(method, "");
    // Holds for "SearchMessageResults" too, as its "ID not in use" stands inside the result.
    EXPECT_EQ(reply["error"], "") << method;
    EXPECT_EQ(reply["result"], want) << method << ": " << reply["result"].dump();
  }
}

// Message rows that do not convert: left out of the synchronous search (logged), null at
// their place in pages and contexts (logged); ids of the asynchronous search, even empty,
// reach the manager as given.
TEST_F(MethodsTest, SearchRowsThatDoNotConvert) {
  app_->onSearch = [](const Bytes&, const Bytes&, const std::string&) {
    // One row that does not convert, one good row and one null pointer: only "x" may remain, so
    // the null pointer is left out as well.
    return quorapp::RowList<MessageRow>{BadRow('b'), MessageRowOf('x'), nullptr};
  };
  nlohmann::json reply = CallOn1("Search", R"("Search":"x")");
  // An ASSERT, because the next check reads element 0.
  ASSERT_EQ(reply["result"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["result"][0]["data"]["id"], T("x"));
  EXPECT_TRUE(log_.sink().Contains("regularMessageFromRow failed: "));

  std::string ids;
  app_->onSearchMessageContext = [&](const std::string& id, const std::string& ch,
                                     const std::string& m, int64_t, int64_t) {
    ids = id + "|" + ch + "|" + m;
    // The bad rows stand once behind a good one and once alone, so both lists show that a null
    // keeps the place: two entries before, one after.
    return search::MessageContext{"", {MessageRowOf('x'), BadRow('b')}, {BadRow('c')}};
  };
  reply = CallOn1("SearchMessageContext", R"("Id":"","ChannelId":"not an id","MessageId":"")");
  EXPECT_EQ(reply["error"], "");
  // The empty ids at both ends and the text "not an id" arrive untouched, so this method neither
  // decodes nor checks them.
  EXPECT_EQ(ids, "|not an id|");
  EXPECT_EQ(reply["result"]["before"].size(), 2u);
  EXPECT_EQ(reply["result"]["before"][0]["id"], T("x"));
  EXPECT_TRUE(reply["result"]["before"][1].is_null());
  EXPECT_EQ(reply["result"]["after"], nlohmann::json::array({nullptr}));

  app_->onPollSearch = [&](const std::string& id) {
    // The prefix tells an empty id that arrived from a slot that never ran, which would leave the
    // text of the previous check.
    ids = "poll " + id;
    return search::OverviewWithoutSearch("ID is not in use");
  };
  reply = CallOn1("PollSearch", "");
  EXPECT_EQ(ids, "poll ");
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(reply["result"]["error"], "ID is not in use");

  // Two organisations before any channel has finished.
  app_->onStartSearch = [](const std::string&, const std::string&, const search::SearchOptions&) {
    search::Overview ov;
    // Without this the overview has no organisations at all; the two default entries below stand
    // for searches with nothing found yet.
    ov.Orgs.emplace();
    (*ov.Orgs)[T("o1")] = search::OrgOverview{};
    (*ov.Orgs)[T("o2")] = search::OrgOverview{};
    return ov;
  };
  reply = CallOn1("StartSearch", R"("Id":"s")");
  // An organisation without channels shows an empty object and not null, unlike a missing "orgs",
  // which is null.
  nlohmann::json no_results = {{"results", 0}, {"finished", false}, {"channels", nlohmann::json::object()}};
  EXPECT_EQ(reply["result"]["orgs"], nlohmann::json({{T("o1"), no_results}, {T("o2"), no_results}}));
}

}  // namespace
}  // namespace quor::glue
