// The notification stream: row batches and notices as the front end receives them, the
// session methods that make the sessions, and "WaitForNotification" and "/notify" on the
// real HTTP server with a scripted application object behind each session.

#include "quorappglue/glue/arg_decoder.h"
#include "quorappglue/glue/changes.h"
#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/notify.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/config/config.h"
#include "quorlib/util/idtext.h"
#include "testing/app/fake_quorapp.h"
#include "testing/http_test_client.h"
#include "testing/log_capture.h"
#include "testing/raw_connection.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

namespace quor::glue {
namespace {

using namespace client_backend;
using quor::testing::FakeQuorApp;
using quorapp::RowList;

using testfixture::kToken;

using testfixture::Id;

template <class T>
std::shared_ptr<T> Make(auto fill) {
  auto row = std::make_shared<T>();
  fill(*row);
  return row;
}

std::string BatchFrame(const QuorGlue& glue, std::vector<std::shared_ptr<Row>> rows) {
  Result<nlohmann::ordered_json> j = ConvertNotification(glue, RowBatch{std::move(rows)});
  EXPECT_TRUE(j);
  return j ? WriteFrameJSON(*j) : "";
}

class ChangesTest : public ::testing::Test {
 protected:
  ChangesTest() {
    app_->onDevicePubID = [] { return Id('D'); };
    app_->onGetAccountFromID = [](const Bytes& id) -> Result<std::shared_ptr<AccountRow>> {
      if (id != Id('a')) return Fail("no such account");
      auto a = std::make_shared<AccountRow>();
      a->Id = id;
      a->Email = "alice";
      return a;
    };
    app_->onGetChannel = [](const Bytes& id) -> Result<std::shared_ptr<ChannelRow>> {
      if (id != Id('c')) return Fail("GetChannel failed: no channel");
      auto c = std::make_shared<ChannelRow>();
      c->Id = id;
      c->Parent = Id('o');
      return c;
    };
    app_->onGetChannelName = [](const Bytes&) -> Result<std::shared_ptr<ChannelNameRow>> {
      auto n = std::make_shared<ChannelNameRow>();
      n->Name = "general";
      return n;
    };
  }
  std::shared_ptr<Row> Message(char id, uint16_t category = 1) {
    return Make<MessageRow>([&](MessageRow& m) {
      m.Id = Id(id);
      m.Category = category;
      m.Deletion_token = "t";
    });
  }
  std::shared_ptr<Row> Hwm(char device) {
    return Make<ChannelHWMRow>([&](ChannelHWMRow& h) {
      h.Device = Id(device);
      h.Message = Id('m');
    });
  }
  std::shared_ptr<Row> NameRow(char channel) {
    return Make<ChannelNameRow>([&](ChannelNameRow& n) {
      n.Id = Id('n');
      n.Channel = Id(channel);
      n.Name = "general";
    });
  }

  std::shared_ptr<FakeQuorApp> app_ = std::make_shared<FakeQuorApp>();
  QuorGlue glue_{app_};
  quor::testing::LogCapture log_;
};

// The first message of "/notify" as the JSON library's decoded document gives it: the
// message made valid UTF-8 and decoded whole, each field found by FindMember.
Result<WebsocketArgs> ArgsOfTheDecodedMessage(std::string_view message) {
  nlohmann::json doc = nlohmann::json::parse(ToValidUTF8(message), nullptr, false);
  if (doc.is_discarded()) return Fail("websocket frame is not JSON");
  WebsocketArgs args;
  if (doc.is_null()) return args;
  if (!doc.is_object()) return Fail("websocket frame is not a JSON object");
  if (const nlohmann::json* token = FindMember(doc, "Token"); token && !token->is_null()) {
    if (!token->is_string()) return Fail("websocket frame: Token is not a string");
    args.Token = token->get<std::string>();
  }
  if (const nlohmann::json* id = FindMember(doc, "SessionID"); id && !id->is_null()) {
    if (id->is_number_integer() && !id->is_number_unsigned()) {
      args.SessionID = id->get<int64_t>();
    } else if (id->is_number_unsigned() &&
               id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      args.SessionID = static_cast<int64_t>(id->get<uint64_t>());
    } else {
      return Fail("websocket frame: SessionID is not an integer");
    }
  }
  return args;
}

void ExpectArgsOfTheDecodedMessage(const std::string& message) {
  SCOPED_TRACE(message.substr(0, 200));
  Result<WebsocketArgs> want = ArgsOfTheDecodedMessage(message);
  Result<WebsocketArgs> got = DecodeWebsocketArgs(message);
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().Text() : got.error().Text());
  if (!want) {
    EXPECT_EQ(got.error().Text(), want.error().Text());
    return;
  }
  EXPECT_EQ(got->Token, want->Token);
  EXPECT_EQ(got->SessionID, want->SessionID);
}

// The first message is read for its two fields without a decoded tree of the rest, and
// gives what the decoded document gives: the same fields, the same refusals.
TEST(NotifyFirstMessage, ReadsAsTheDecodedDocument) {
  const std::string messages[] = {
      R"({"Token":"t","SessionID":5})",
      R"({"token":"t","sessionid":-5})",
      R"({"TOKEN":"a","tOKEN":"b","Token":"c"})",
      R"({"TOKEN":"a","tOKEN":"b"})",
      R"({"tOKEN":"b","TOKEN":"a","TOKEN":"z"})",
      R"({"Token":"a","Token":"b","token":"c"})",
      R"({"Token":null,"token":"c"})",
      R"({"\u0054oken":"t","Session\u0049D":7})",
      R"({"Token":"t\u00e9\ud83d\ude00\n"})",
      "{\"Token\":\"t\xFF\",\"SessionID\":1}",
      "{\"T\xFFoken\":\"t\"}",
      R"({"Token":5})",
      R"({"Token":["t"]})",
      R"({"Token":{"Token":"t"}})",
      R"({"x":{"Token":"inner"},"SessionID":{"SessionID":1}})",
      R"({"SessionID":1.0})",
      R"({"SessionID":1e2})",
      R"({"SessionID":-0})",
      R"({"SessionID":"5"})",
      R"({"SessionID":true})",
      R"({"SessionID":9223372036854775807})",
      R"({"SessionID":9223372036854775808})",
      R"({"SessionID":-9223372036854775808})",
      R"({"SessionID":-9223372036854775809})",
      R"({"SessionID":18446744073709551616})",
      R"({"SessionID":1e400})",
      R"({"SessionID":null,"sessionid":3})",
      R"({"sessionID":2,"SESSIONID":3})",
      "null",
      " null ",
      "[]",
      "\"Token\"",
      "5",
      "",
      "{",
      "{\"Token\":\"t\"} x",
      "{\"Token\":\"t\",}",
      "\xEF\xBB\xBF{\"Token\":\"t\"}",
      "{\"Token\":\"t\"}\xFF",
      "{\"Token\":\"t\x01\"}",
      std::string("{\"Token\":\"t\"}\0", 14),
      std::string("{\"Token\":\"t\"}\0x", 15),
      std::string("{\"Token\":\"t\0\"}", 14),
      std::string("{\"Token\":\"t\"\0}", 14),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"Token\":\"t\"}",
      std::string(100000, '['),
  };
  for (const std::string& m : messages) ExpectArgsOfTheDecodedMessage(m);

  // Random messages: the two fields under keys of any case, repeated, of any kind.
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* keys[] = {"Token", "token", "TOKEN", "SessionID", "sessionid", "SESSIONid", "x"};
  const char* values[] = {"\"t\"", "\"u\"", "null", "1", "-2", "3.5", "[]", "{\"Token\":\"v\"}",
                          "true"};
  for (int i = 0; i < 2000; ++i) {
    std::string m = "{";
    for (int n = pick(6); n > 0; --n) {
      if (m.size() > 1) m += ",";
      m += "\"" + std::string(keys[pick(7)]) + "\":" + values[pick(9)];
    }
    ExpectArgsOfTheDecodedMessage(m + "}");
  }
}

TEST_F(ChangesTest, BatchesOfRows) {
  auto channel = Make<ChannelRow>([](ChannelRow& c) { c.Id = Id('c'); });
  auto member = [](char account) {
    return Make<ChannelMemberEventRow>([&](ChannelMemberEventRow& m) { m.Account = Id(account); });
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Row>> rows;
    std::vector<std::string> types;  // of the Changes, in order; empty for null
    const char* logged = nullptr;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"own markers only", {Hwm('D'), Hwm('D')}, {}, "Ignoring HWM"},
      {"a row kind left out", {std::make_shared<AttachmentRow>()}, {}, "warn: notification type: "},
      {"a message of another category", {Message('x', 2)}, {}, "warn: message notification 2"},
      {"other device's marker", {Hwm('E'), Hwm('D')}, {"hwm"}},
      {"message last", {Message('1'), channel, Message('2')}, {"channel", "message"}},
      {"members, one failing", {member('a'), member('z'), member('a')}, {"channel-member-event"},
       "Error converting member"},
      {"a failing message is left out", {NameRow('c'), NameRow('q')}, {"message"},
       "Error getting channel message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<view::Change> changes = convertChanges(glue_, RowBatch{c.rows});
    std::vector<std::string> types;
    for (const auto& ch : changes) types.push_back(ch.type);
    EXPECT_EQ(types, c.types);
    if (c.types.empty()) EXPECT_EQ(BatchFrame(glue_, c.rows), "null");
    if (c.logged) EXPECT_TRUE(log_.sink().Contains(c.logged));
  }
  // Within a type the batch's order; the markers of this device dropped.
  std::vector<view::Change> two =
      convertChanges(glue_, RowBatch{{member('a'), Hwm('D'), Message('1'), Message('2')}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].data["regularMessages"].size(), 2u);
  EXPECT_EQ(two[1].data["regularMessages"][1]["id"], util::UserStrFromID(Id('2')));
  EXPECT_TRUE(two[1].data["channelMessages"].is_null());
}

TEST_F(ChangesTest, ChannelMessagesBesideNoRegularMessage) {
  EXPECT_EQ(BatchFrame(glue_, {NameRow('c')}),
            R"([{"type":"message","data":{"regularMessages":[],"channelMessages":[{"id":")" +
                util::UserStrFromID(Id('c')) + R"(","name":"general","purpose":"","orgId":")" +
                util::UserStrFromID(Id('o')) + R"("}]}}])");
}

TEST_F(ChangesTest, Notices) {
  const Bytes att = Id('t');
  const std::string att64 = util::Str64FromID(att);
  struct Case {
    Notification item;
    std::string frame;
  };
  const Case cases[] = {
      {NotifyEvent{23, "20000"},
       R"({"type":"notify-event","data":{"EventCode":23,"Text":"20000"}})"},
      {MakeUploadStart(att),
       R"({"type":"upload-start-event","data":{"attachmentId":")" + att64 +
           R"(","err":null,"progress":0}})"},
      {MakeUploadError(att, Error::New("boom")),
       R"({"type":"upload-error-event","data":{"attachmentId":")" + att64 +
           R"(","err":{},"progress":0}})"},
      {MakeDownloadProgress(att, 42),
       R"({"type":"download-progress-event","data":{"attachmentId":")" + att64 +
           R"(","err":null,"progress":42}})"},
      {MakeDownloadCancel(att),
       R"({"type":"download-cancel-event","data":{"attachmentId":")" + att64 +
           R"(","err":null,"progress":0}})"},
      {LDAPBindRequestEvent{"u", std::make_shared<const util::SecretBytes>("pw"), "tok", nullptr},
       R"({"type":"ldap-bind-request","data":{"username":"u","password":"pw",)"
       R"("secureExchangeToken":"tok","level2Secret":""}})"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::ordered_json> j = ConvertNotification(glue_, c.item);
    ASSERT_TRUE(j);
    EXPECT_EQ(WriteFrameJSON(*j), c.frame);
  }
  Result<nlohmann::ordered_json> err =
      ConvertNotification(glue_, NotifyError{Error::New("Last poll failed")});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "Last poll failed");
  Result<nlohmann::ordered_json> unknown = ConvertNotification(glue_, StartDivertCmd{});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("Unknown notification type: quor::"), std::string::npos);
  EXPECT_TRUE(log_.sink().Contains("WaitForNotification warn: notification type: "));
}

// ---------------------------------------------------------------------------------------
// Sessions and the endpoint.

// A registry whose application objects are scripted fakes, each with a queue of its own
// that StartUp hands out; "NewSession" fails while `fail_next` is set.
class Fakes {
 public:
  Result<std::shared_ptr<quorapp::QuorApp>> Make() {
    if (fail_next) {
      fail_next = false;
      return Fail("transport.NewTransporter failed: no server");
    }
    auto app = std::make_shared<FakeQuorApp>();
    auto queue = std::make_shared<NotificationQueue>(1024);
    app->onEnumerateLocalAccounts = [this] { return accounts; };
    app->onDevicePubID = [] { return Id('D'); };
    apps.push_back(app);
    queues.push_back(queue);
    return app;
  }
  std::vector<apptypes::AccountIdentifier> accounts;
  bool fail_next = false;
  std::vector<std::shared_ptr<FakeQuorApp>> apps;
  std::vector<std::shared_ptr<NotificationQueue>> queues;
  std::vector<std::string> logdirs;
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() { config::ResetForTest(); }
  ~EndpointTest() override { config::ResetForTest(); }

  std::string Call(std::string_view method, std::string_view params) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = "{\"token\":\"" + std::string(kToken) + "\",\"method\":\"" + std::string(method) +
             "\",\"params\":" + std::string(params) + "}";
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    return endpoint_.Handle(r).body;
  }
  static std::string Reply(const std::string& error, const std::string& result) {
    return "{\n  \"error\": \"" + error + "\",\n  \"result\": " + result + "\n}";
  }
  // Stores session `id`'s queue, as an account method does.
  void BindQueue(int64_t id, size_t fake) {
    registry_.SetNotifier(*registry_.Find(id), fakes_.queues.at(fake));
  }

  quor::testing::LogCapture log_;
  Fakes fakes_;
  SessionRegistry registry_{[this] { return fakes_.Make(); },
                            [this](std::string_view dir) { fakes_.logdirs.emplace_back(dir); }};
  const MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken, registry_};
};

TEST_F(EndpointTest, SessionsAndConfiguration) {
  EXPECT_EQ(Call("BuildNumber", "[null]"), Reply("", "42"));
  EXPECT_EQ(Call("NewSession", "[{}]"), Reply("unexpected end of JSON input", "\"\""));
  EXPECT_EQ(Call("EnumerateLocalAccounts", "[{}]"), Reply("Unknown session", "\"\""));
  EXPECT_EQ(Call("Config", R"([{"QuorServHost":"h","quorlocaldatabasedir":"/data"}])"),
            Reply("", "null"));
  EXPECT_EQ(config::Get("QuorServHost"), "h");
  EXPECT_EQ(config::Get("QuorReleaseChannel"), "") << "a key left out is stored empty";
  EXPECT_EQ(Call("EnumerateLocalAccounts", "[{}]"), Reply("", "[]"));

  EXPECT_EQ(Call("NewSession", "[{}]"), Reply("", "{\n    \"SessionID\": 1\n  }"));
  fakes_.fail_next = true;
  EXPECT_EQ(Call("NewSession", "[{}]"), Reply("transport.NewTransporter failed: no server", "\"\""));
  EXPECT_EQ(Call("NewSession", "[{}]"), Reply("", "{\n    \"SessionID\": 2\n  }"))
      << "a failed NewSession uses no number";

  // A second Config replaces session 0 and keeps the others; an object that cannot be made
  // leaves session 0 as it was.
  fakes_.accounts = {{"alice", "chat.example.org"}};
  EXPECT_EQ(Call("Config", R"([{"QuorLocalDatabaseDir":"/other"}])"), Reply("", "null"));
  EXPECT_EQ(Call("EnumerateLocalAccounts", "[{}]"),
            Reply("", "[\n    {\n      \"id\": \"\",\n      \"serverURI\": \"chat.example.org\",\n"
                      "      \"username\": \"alice\"\n    }\n  ]"));
  fakes_.fail_next = true;
  EXPECT_EQ(Call("Config", "[{}]"), Reply("transport.NewTransporter failed: no server", "\"\""));
  EXPECT_TRUE(log_.sink().Contains("Error transport.NewTransporter failed: no server"));
  EXPECT_NE(Call("EnumerateLocalAccounts", "[{}]").find("alice"), std::string::npos);
  // Every session made names the log directory (only the process's first naming counts,
  // which the log rotation keeps): Config, three NewSession, Config, the failed Config.
  EXPECT_EQ(fakes_.logdirs,
            (std::vector<std::string>{"/data", "/data", "/data", "/data", "/other", ""}));
  EXPECT_EQ(Call("Close", R"([{"SessionID":2}])"), Reply("", "\"\""));
  EXPECT_EQ(Call("Close", R"([{"SessionID":2}])"), Reply("", "\"\"")) << "still registered";
  EXPECT_EQ(Call("Close", R"([{"SessionID":3}])"), Reply("Unknown session", "\"\""));
  EXPECT_EQ(Call("Close", R"([{"SessionID":0}])"), Reply("Invalid session: 0", "\"\""));
  EXPECT_EQ(Call("GetOrg", R"([{"SessionID":1}])"), Reply("Unknown method GetOrg", "\"\""));
  EXPECT_EQ(Call("GetChannel", R"([{"SessionID":1}])"), Reply("GetChannel: not scripted", "\"\""));
}

TEST_F(EndpointTest, WaitForNotification) {
  ASSERT_TRUE(registry_.Config("{}"));
  ASSERT_TRUE(registry_.NewSession());
  // A read on a session without a queue waits until one is stored.
  std::string first;
  std::thread waiter([&] { first = Call("WaitForNotification", R"([{"SessionID":1}])"); });
  fakes_.queues[1]->Send(NotifyEvent{1, "notifier start"});
  BindQueue(1, 1);
  waiter.join();
  EXPECT_EQ(first, Reply("", "{\n    \"data\": {\n      \"EventCode\": 1,\n      \"Text\": "
                             "\"notifier start\"\n    },\n    \"type\": \"notify-event\"\n  }"));
  // An error item is the call's error; the next call waits for the next item.
  fakes_.queues[1]->Send(NotifyError{Error::New("Last poll failed")});
  EXPECT_EQ(Call("WaitForNotification", R"([{"SessionID":1}])"),
            Reply("Last poll failed", "\"\""));
  std::string later;
  std::thread waiter2([&] { later = Call("WaitForNotification", R"([{"SessionID":1}])"); });
  fakes_.queues[1]->Send(RowBatch{{Make<ProfileRow>([](ProfileRow& p) { p.Item = "x"; })}});
  waiter2.join();
  EXPECT_NE(later.find("\"type\": \"profile\""), std::string::npos) << later;
  EXPECT_EQ(Call("WaitForNotification", R"([{"SessionID":5}])"), Reply("Unknown session", "\"\""));
}

// The endpoint on the real HTTP server: websocket streams and waiting calls.
class ServedTest : public EndpointTest {
 protected:
  void SetUp() override {
    auto listener = stoppable_listener::StoppableListener::Listen("0");
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::make_unique<stoppable_listener::StoppableListener>(std::move(*listener));
    server_ = std::make_unique<HttpServer>(endpoint_);
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
    ASSERT_TRUE(registry_.Config("{}"));
    ASSERT_TRUE(registry_.NewSession());
    BindQueue(1, 1);
  }
  void TearDown() override {
    listener_->Stop();
    serving_.join();
    server_.reset();
  }
  std::unique_ptr<testclient::WebsocketClient> Stream(int64_t session) {
    auto ws = std::make_unique<testclient::WebsocketClient>(listener_->Port());
    EXPECT_EQ(ws->Handshake({{"Origin", "http://localhost"}}).status, 101);
    ws->WriteText(R"({"Token":")" + std::string(kToken) + R"(","SessionID":)" +
                  std::to_string(session) + "}");
    return ws;
  }
  std::string WaitBody() {
    return R"({"token":")" + std::string(kToken) +
           R"(","method":"WaitForNotification","params":[{"SessionID":1}]})";
  }
  // Waits (bounded) until the log holds `text`.
  bool Logged(std::string_view text) {
    for (int i = 0; i < 200000 && !log_.sink().Contains(text); ++i) std::this_thread::yield();
    return log_.sink().Contains(text);
  }

  std::unique_ptr<stoppable_listener::StoppableListener> listener_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(ServedTest, AStreamSendsFramesGoesOnAfterAnErrorAndEndsAfterASessionError) {
  auto ws = Stream(1);
  auto& q = *fakes_.queues[1];
  q.Send(NotifyEvent{23, "a<b"});
  q.Send(NotifyError{Error::New("Last poll failed")});
  q.Send(RowBatch{});
  EXPECT_EQ(ws->Read(), R"({"type":"notify-event","data":{"EventCode":23,"Text":"a\u003cb"}})");
  EXPECT_EQ(ws->Read(), "Last poll failed");
  EXPECT_EQ(ws->Read(), "null");
  EXPECT_TRUE(Logged("Starting WebSocket notifications with session ID 1"));

  auto unknown = Stream(9);
  EXPECT_EQ(unknown->Read(), "Unknown session");
  EXPECT_EQ(unknown->Read(), std::nullopt);
  auto invalid = Stream(-3);
  EXPECT_EQ(invalid->Read(), "Invalid session: 0");
  EXPECT_EQ(invalid->Read(), std::nullopt);
}

TEST_F(ServedTest, AStreamAndAWaitingCallShareTheItemsEachOnce) {
  std::mutex mu;
  std::vector<int> by_stream, by_calls;  // guarded by mu
  auto counted = [&] {
    std::lock_guard lock(mu);
    return by_stream.size() + by_calls.size();
  };
  auto ws = Stream(1);
  std::thread stream([&] {
    while (std::optional<std::string> frame = ws->Read()) {
      std::lock_guard lock(mu);
      by_stream.push_back(nlohmann::json::parse(*frame)["data"]["EventCode"].get<int>());
    }
  });
  std::atomic<bool> calls_done{false};
  std::thread caller([&] {
    testclient::HttpClient client(listener_->Port());
    for (int i = 0; i < 3; ++i) {
      auto reply = nlohmann::json::parse(client.PostRPC(WaitBody()).body);
      std::lock_guard lock(mu);
      by_calls.push_back(reply["result"]["data"]["EventCode"].get<int>());
    }
    calls_done = true;
  });
  // One item at a time, each once it is known where the one before went, until the calls
  // have had three.
  int sent = 0;
  while (!calls_done && sent < 1000) {
    fakes_.queues[1]->Send(NotifyEvent{static_cast<uint16_t>(++sent), ""});
    for (int i = 0; i < 1000000 && counted() < static_cast<size_t>(sent); ++i) {
      std::this_thread::yield();
    }
  }
  caller.join();
  server_->CloseConnections();  // ends the stream's loop, and with it the reading thread
  stream.join();
  std::vector<int> all = by_stream;
  all.insert(all.end(), by_calls.begin(), by_calls.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(static_cast<size_t>(sent));
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected) << "every item delivered once";
  EXPECT_EQ(by_calls.size(), 3u);
}

// A stream waiting for its session's queue, or for the next item, answers the front end's
// close at once and takes no item for it; other messages are read and ignored.
TEST_F(ServedTest, TheFrontEndsCloseEndsAWaitingStream) {
  ASSERT_TRUE(registry_.NewSession());  // session 2: no queue yet
  for (int64_t session : {2, 1}) {
    auto ws = Stream(session);
    ws->WriteText("anything");
    EXPECT_TRUE(ws->Close()) << session;
  }
  EXPECT_TRUE(Logged("the front end has closed the stream"));
  fakes_.queues[1]->Send(NotifyEvent{1, "kept"});
  testclient::HttpClient client(listener_->Port());
  EXPECT_NE(client.PostRPC(WaitBody()).body.find("kept"), std::string::npos);
}

// An item taken for a connection found closed goes back to the head of the queue: first a
// waiting call whose client has gone (its wait ends at the hang-up, or it takes an item
// and puts it back), then a stream whose peer has gone.
TEST_F(ServedTest, AnItemTakenForAClosedConnectionReachesTheNextReader) {
  auto& q = *fakes_.queues[1];
  {
    testclient::RawConnection raw(listener_->Port());
    std::string body = WaitBody();
    ASSERT_TRUE(raw.Send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(Logged("METHOD: WaitForNotification"));
  }  // the client goes away while its call waits
  q.Send(NotifyEvent{1, "first"});
  q.Send(NotifyEvent{2, "second"});
  ASSERT_TRUE(Logged("WaitForNotification: the client has gone"));
  testclient::HttpClient client(listener_->Port());
  EXPECT_NE(client.PostRPC(WaitBody()).body.find("\"Text\": \"first\""), std::string::npos);

  {
    auto ws = Stream(1);
    EXPECT_EQ(ws->Read(), R"({"type":"notify-event","data":{"EventCode":2,"Text":"second"}})");
  }  // the front end goes away while its stream waits
  // Either the stream's loop sees its peer leave while it waits and takes nothing, or it
  // takes the item, finds its peer gone and puts the item back.
  q.Send(NotifyEvent{3, "third"});
  for (int i = 0; i < 200000; ++i) {
    if (log_.sink().Contains("Error in websocket notification loop") ||
        log_.sink().Contains("the front end has closed the stream")) {
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_NE(client.PostRPC(WaitBody()).body.find("\"Text\": \"third\""), std::string::npos);
}

// A waiting call whose client closes its connection ends within a second and frees its
// connection's slot, taking nothing from the queue: on a session whose queue is there, and
// on one still waiting for its queue (a session without an account).
TEST_F(ServedTest, AnAbandonedWaitingCallEndsAndFreesItsSlot) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(registry_.NewSession());  // session 2: no queue yet
  for (int64_t session : {1, 2}) {
    SCOPED_TRACE(session);
    const int calls_before = log_.sink().Count("METHOD: WaitForNotification");
    Clock::time_point closed;
    {
      testclient::RawConnection raw(listener_->Port());
      std::string body = R"({"token":")" + std::string(kToken) +
                         R"(","method":"WaitForNotification","params":[{"SessionID":)" +
                         std::to_string(session) + "}]}";
      ASSERT_TRUE(
          raw.Send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
      for (int i = 0;
           i < 200000 && log_.sink().Count("METHOD: WaitForNotification") == calls_before; ++i) {
        std::this_thread::yield();
      }
      ASSERT_GT(log_.sink().Count("METHOD: WaitForNotification"), calls_before);
      ASSERT_EQ(server_->OpenConnections(), 1u);
      closed = Clock::now();
    }  // the client goes away while its call waits
    // Bounded by far more than the second the call has, so that a late end shows its time.
    while (server_->OpenConnections() != 0 && Clock::now() - closed < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
    EXPECT_EQ(server_->OpenConnections(), 0u)
        << "the call still holds its slot after " << took << " ms";
    EXPECT_LT(took, 1000);
  }
  // Nothing was taken for them.
  fakes_.queues[1]->Send(NotifyEvent{1, "kept"});
  testclient::HttpClient client(listener_->Port());
  EXPECT_NE(client.PostRPC(WaitBody()).body.find("\"Text\": \"kept\""), std::string::npos);
}

}  // namespace
}  // namespace quor::glue
