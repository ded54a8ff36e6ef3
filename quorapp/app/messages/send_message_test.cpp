// SendMessage and the message queries through the application object against the loopback
// server: alice (A) sends into a channel she shares with bob (B) and carol (C); B reads with
// his own application object. The collision waits run on the manual clock.

#include "quorapp/app/messages/send_message.h"

#include "quorapp/app/notifier.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/message.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/pad/pad.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace quor::apptesting {
namespace {

using loopback::Fault;
using namespace std::chrono_literals;
namespace cb = client_backend;

constexpr char kSendPath[] = "action/account/send-message";
constexpr auto kLongestCollisionWait =
    (quorapp::kMaxCollisionAttempts - 2) * quorapp::kMessageCollisionDelay;

class SendMessageTest : public AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override { return ShortPolls(); }
  void SetUp() override {
    AppTest::SetUp();
    OpenWithStore();
    if (HasFatalFailure()) return;
    for (const char* name : {"bob", "carol"}) {
      MeetPeer(name, peers_.emplace_back());
      if (HasFatalFailure()) return;
    }
    auto org = app_->NewOrg("acme", {{KeyRing(0), 'm'}, {KeyRing(1), 'm'}});
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
    channel_ = NewChannel({0, 1});
    ASSERT_FALSE(channel_.empty());
  }
  void TearDown() override {
    if (bob_app_) (void)bob_app_->Stop();
    AppTest::TearDown();
  }

  Bytes Account(size_t peer) const { return peers_[peer].seeded.Account().Footer.Hash; }
  Bytes KeyRing(size_t peer) const { return peers_[peer].seeded.KeyRing().Footer.Hash; }

  Bytes NewChannel(const std::vector<size_t>& peers) {
    std::vector<Bytes> members;
    for (size_t p : peers) members.push_back(Account(p));
    auto channel = app_->NewChannel(org_, {}, "team", members, false);
    EXPECT_TRUE(channel) << channel.error().Text();
    return channel ? *channel : Bytes();
  }

  // Bob's application object (made once), its notifier polling; waits until bob's store
  // holds `channel` with a key he can open.
  quorapp::quorAppImpl* Bob(const Bytes& channel) {
    if (!bob_app_) {
      bob_app_ = NewApp();
      if (!bob_app_) return nullptr;
      auto opened = bob_app_->StartUp(peers_[0].id);
      EXPECT_TRUE(opened) << opened.error().Text();
      if (!opened) return nullptr;
    }
    auto store = bob_app_->backendFor("test");
    EXPECT_TRUE(store);
    const bool ready = testing::Eventually([&] {
      auto row = (*store)->FindChannelRowByHash(channel);
      if (!row) return false;
      auto key = (*store)->LatestSessionKeyRow(**row);
      return key && (*store)->SessionKeyShare(**key).has_value();
    });
    EXPECT_TRUE(ready) << "bob never got the channel";
    return ready ? bob_app_.get() : nullptr;
  }
  // Waits until `app` lists message `id` in `channel`, and answers its row.
  std::shared_ptr<cb::MessageRow> WaitForMessage(quorapp::quorAppImpl& app, const Bytes& channel,
                                                 const Bytes& id) {
    std::shared_ptr<cb::MessageRow> found;
    testing::Eventually([&] {
      auto rows = app.EnumerateMessages(org_, channel, {});
      if (!rows) return false;
      for (const auto& r : *rows) {
        if (r->Id == id) found = r;
      }
      return found != nullptr;
    });
    return found;
  }

  std::vector<loopback::LoggedRequest> SendRequests() {
    std::vector<loopback::LoggedRequest> out;
    for (loopback::LoggedRequest& r : server().Log()) {
      if (r.target.find("send-message") != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  static container::Container Posted(const loopback::LoggedRequest& r) {
    const Bytes body(r.body.begin(), r.body.end());
    util::BytesReader reader(body);
    auto parsed = container::Unmarshal(reader, nullptr);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? std::move(*parsed) : container::Container();
  }
  static const events::EventPartMessage& MessagePart(const events::Event& ev) {
    const auto* m = ev.As<events::EventPartMessage>();
    EXPECT_NE(m, nullptr) << ev.EventType();
    static const events::EventPartMessage none;
    return m ? *m : none;
  }
  // The body of a message event, opened with alice's share of its session key.
  Bytes Body(const events::Event& ev) {
    auto key = store_->FindChannelSessionKeyRowByHash(ev.Header.ParentHash);
    EXPECT_TRUE(key) << key.error().Text();
    if (!key) return {};
    auto share = store_->SessionKeyShare(**key);
    EXPECT_TRUE(share);
    auto secret = store_->SessionKey(**share);
    EXPECT_TRUE(secret);
    auto padded = (*secret)->Decrypt(MessagePart(ev).Auxiliary.EncryptedContent);
    EXPECT_TRUE(padded);
    EXPECT_EQ(padded->size() % 32, 0u);
    auto plain = pad::UnpadPlaintext(*padded);
    EXPECT_TRUE(plain);
    return plain ? Bytes(*plain) : Bytes();
  }
  // The message event accepted for `id`.
  std::optional<events::Event> Accepted(const Bytes& id) {
    for (events::Event& e : server().Events()) {
      if (e.Footer.Hash == id) return std::move(e);
    }
    return std::nullopt;
  }
  Result<quorapp::SentMessage> Send(const std::string& text, const Bytes& channel = {}) {
    return app_->SendMessage(org_, channel.empty() ? channel_ : channel, text, nullptr, {}, {});
  }
  size_t StoredMessages(const Bytes& channel) {
    auto rows = app_->EnumerateMessages(org_, channel, {});
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? rows->size() : 0;
  }
  // The ids of the messages alice's store lists in `channel`, in its order.
  std::vector<Bytes> StoredMessageIds(const Bytes& channel) {
    std::vector<Bytes> ids;
    auto rows = app_->EnumerateMessages(org_, channel, {});
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r->Id);
    }
    return ids;
  }

  // The collision waits: the waits of the manual clock since `from` that are no longer than
  // the longest collision wait (the object's other timers wait far longer).
  std::vector<std::chrono::nanoseconds> CollisionWaits(size_t from) {
    std::vector<std::chrono::nanoseconds> out;
    std::vector<std::chrono::nanoseconds> all = clock_->Waits();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] <= kLongestCollisionWait) out.push_back(all[i]);
    }
    return out;
  }

  // A send on another thread; the object is stopped when the test leaves it unfinished, so
  // that the thread ends.
  class AsyncSend {
   public:
    AsyncSend(quorapp::quorAppImpl& app, std::function<Result<quorapp::SentMessage>()> send)
        : app_(app), future_(std::async(std::launch::async, std::move(send))) {}
    ~AsyncSend() {
      if (future_.valid() && !Done()) (void)app_.Stop();
    }
    bool Done() { return future_.wait_for(0s) == std::future_status::ready; }
    Result<quorapp::SentMessage> Get() { return future_.get(); }

   private:
    quorapp::quorAppImpl& app_;
    std::future<Result<quorapp::SentMessage>> future_;
  };

  // Advances the manual clock by each collision wait once it is asked for, until the send
  // has its result; false after 60 s of real time.
  bool DriveWaits(AsyncSend& send, size_t from) {
    size_t advanced = 0;
    return testing::Eventually(
        [&] {
          std::vector<std::chrono::nanoseconds> waits = CollisionWaits(from);
          while (advanced < waits.size()) clock_->Advance(waits[advanced++]);
          return send.Done();
        },
        60s);
  }

  // Caps the pages of alice's database of `channel` at the size it has now (`full`), or
  // lifts the cap: a write that needs a new page is then answered "database or disk is
  // full", as on a full disk. A message longer than a page always needs new pages.
  void FillChannelDatabase(const Bytes& channel, bool full) {
    const std::string schema = store_->channelSchemaName(channel);
    auto tx = store_->StartWriteTransactionForChannel(schema);
    ASSERT_TRUE(tx) << tx.error().Text();
    int64_t pages = 0, unused = 0;
    ASSERT_TRUE((*tx)->QueryRow("pragma " + schema + ".page_count").Scan({&pages}));
    ASSERT_TRUE((*tx)->QueryRow("pragma " + schema + ".freelist_count").Scan({&unused}));
    ASSERT_EQ(unused, 0) << "free pages would take a message";
    ASSERT_TRUE((*tx)->Exec(Sprintf("pragma %s.max_page_count = %lld", schema.c_str(),
                                    static_cast<long long>(full ? pages : 1073741823))));
    ASSERT_TRUE((*tx)->Close());
  }
  // Makes every write that stores alice's sync delta fail at its commit, as a deferred
  // foreign key does (`fail`), or lets such writes commit again.
  void FailDeltaCommits(bool fail) {
    static const std::vector<std::string> kFail = {
        "create table commit_guard_parent (id integer primary key)",
        "create table commit_guard (p integer references commit_guard_parent (id) "
        "deferrable initially deferred)",
        "create trigger commit_guard_on_insert after insert on sync_details "
        "begin insert into commit_guard values (1); end"};
    static const std::vector<std::string> kLift = {"drop trigger commit_guard_on_insert",
                                                   "drop table commit_guard",
                                                   "drop table commit_guard_parent"};
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx) << tx.error().Text();
    for (const std::string& sql : fail ? kFail : kLift) ASSERT_TRUE((*tx)->Exec(sql)) << sql;
    ASSERT_TRUE((*tx)->Close());
  }
  // Whether the long poll has begun its wait after a failure since the clock's `from`-th wait.
  bool PollWaitsAfterAFailure(size_t from) {
    const std::vector<std::chrono::nanoseconds> waits = clock_->Waits();
    return std::find(waits.begin() + static_cast<ptrdiff_t>(from), waits.end(),
                     quorapp::kNotifierErrorWait) != waits.end();
  }
  // Ends the long poll's wait after a failure, the one it may be in now and each one it
  // starts later, until `done`; false after the usual time of Eventually.
  bool PollUntil(const std::function<bool()>& done) {
    size_t from = clock_->Waits().size();
    clock_->Advance(quorapp::kNotifierErrorWait);
    return testing::Eventually([&] {
      const std::vector<std::chrono::nanoseconds> waits = clock_->Waits();
      for (; from < waits.size(); ++from) {
        if (waits[from] == quorapp::kNotifierErrorWait) clock_->Advance(waits[from]);
      }
      return done();
    });
  }

  std::vector<LocalAccount> peers_;
  std::shared_ptr<quorapp::quorAppImpl> bob_app_;
  Bytes org_, channel_;
};

// ---- the body ----

TEST_F(SendMessageTest, BodiesReachTheServerAndThePeer) {
  // Two attachments in alice's store, the second without a key.
  const Bytes id1(32, '\x11'), id2(32, '\x22');
  {
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    cb::Attachments att(*store_);
    ASSERT_TRUE(att.StoreAttachment(**tx, id1, 7, "", 100, Bytes(32, 'd'), Bytes(16, 'm'),
                                    Bytes(32, 'k')));
    ASSERT_TRUE(att.StoreAttachment(**tx, id2, 8, "", 200, Bytes(32, 'e'), Bytes(16, 'n'), {}));
    ASSERT_TRUE((*tx)->Close());
  }
  const nlohmann::json empty_map = nlohmann::json::object();
  const nlohmann::json stale = {{"Text", "old"}, {"Attachments", "old"}, {"Mood", "fine"}};
  const std::vector<apptypes::LabeledAttachmentPubID> two = {
      {util::Str64FromID(id1), "a.txt"}, {util::Str64FromID(id2), "b.png"}};

  struct Case {
    const char* name;
    std::string text;
    const nlohmann::json* other;
    std::vector<apptypes::LabeledAttachmentPubID> attachments;
    Bytes body;  // expected whole body, empty: checked below
    std::vector<Bytes> hashes;
  };
  const Case cases[] = {
      {"text only", "hello", nullptr, {}, Bytes("\x02hello"), {}},
      {"empty text", "", nullptr, {}, Bytes("\x02"), {}},
      {"empty other data", "hi", &empty_map, {}, Bytes("\x03{\"Text\":\"hi\"}"), {}},
      {"stale entries and two attachments", "files", &stale, two, {}, {id1, id2}},
  };
  quorapp::quorAppImpl* bob = Bob(channel_);
  ASSERT_NE(bob, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = app_->SendMessage(org_, channel_, c.text, c.other, c.attachments, {});
    ASSERT_TRUE(sent) << sent.error().Text();
    std::optional<events::Event> posted = Accepted(sent->MessageID);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->Header.Auxiliary.ServerCreationTime, sent->ServerCreationTime);
    EXPECT_EQ(MessagePart(*posted).AttachmentHashes, c.hashes);
    const Bytes body = Body(*posted);
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    } else {
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body[0], '\x03');
      const nlohmann::json members = nlohmann::json::parse(body.substr(1));
      EXPECT_EQ(members["Text"], "files");
      EXPECT_EQ(members["Mood"], "fine");
      auto list_text = util::FromBase64Std(members["Attachments"].get<std::string>());
      ASSERT_TRUE(list_text);
      // The members in their order, bytes as standard base64, a missing key as null.
      EXPECT_EQ(*list_text,
                "[{\"Id\":\"" + util::Base64Std(id1) +
                    "\",\"Creation_time\":7,\"Ciphertext_length\":100,\"Ciphertext_digest\":\"" +
                    util::Base64Std(Bytes(32, 'd')) + "\",\"Ciphertext_mac\":\"" +
                    util::Base64Std(Bytes(16, 'm')) + "\",\"Encryption_key\":\"" +
                    util::Base64Std(Bytes(32, 'k')) + "\",\"FileName\":\"a.txt\"}," +
                    "{\"Id\":\"" + util::Base64Std(id2) +
                    "\",\"Creation_time\":8,\"Ciphertext_length\":200,\"Ciphertext_digest\":\"" +
                    util::Base64Std(Bytes(32, 'e')) + "\",\"Ciphertext_mac\":\"" +
                    util::Base64Std(Bytes(16, 'n')) +
                    "\",\"Encryption_key\":null,\"FileName\":\"b.png\"}]");
    }
    // Bob reads the text.
    auto row = WaitForMessage(*bob, channel_, sent->MessageID);
    ASSERT_TRUE(row) << "bob never got it";
    EXPECT_EQ(row->Text, c.text);
  }
  // An empty text pads to one block: nonce, box overhead and 32 bytes.
  auto rows = app_->EnumerateMessages(org_, channel_, {{"type", "limit"}, {"limit", "3"}});
  ASSERT_TRUE(rows);
  std::optional<events::Event> empty = Accepted((*rows)[2]->Id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(MessagePart(*empty).Auxiliary.EncryptedContent.size(), 24u + 16u + 32u);
}

TEST_F(SendMessageTest, RefusedBodiesSendNothing) {
  const std::string long_ascii(6001, 'x');
  std::string long_utf8;  // 3001 characters, 6001 bytes
  for (int i = 0; i < 3000; ++i) long_utf8 += "\xc3\xa9";
  long_utf8 += "x";
  struct Case {
    const char* name;
    std::string text;
    std::vector<apptypes::LabeledAttachmentPubID> attachments;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"6001 bytes", long_ascii, {}, "Message too long (6001 bytes). Limit is 6000 bytes."},
      {"6001 bytes in 3001 characters", long_utf8, {},
       "Message too long (6001 bytes). Limit is 6000 bytes."},
      {"id not URL-safe base64", "x", {{"+/+/", "a"}}, "genEvents failed: "},
      {"id without a row", "x", {{util::Str64FromID(Bytes(32, '\x33')), "a"}},
       "genEvents failed: FindAttachmentRowByHash failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = app_->SendMessage(org_, channel_, c.text, nullptr, c.attachments, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text().rfind(c.error_prefix, 0), 0u) << sent.error().Text();
    EXPECT_TRUE(SendRequests().empty());
  }
  auto sent = Send(std::string(6000, 'y'));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(SendRequests().size(), 1u);
}

// ---- the chain ----

TEST_F(SendMessageTest, MessagesChainAndNameTheirHints) {
  auto first = Send("one");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = app_->SendMessage(org_, channel_, "two", nullptr, {}, {Account(0), Account(1)});
  ASSERT_TRUE(second) << second.error().Text();

  std::vector<loopback::LoggedRequest> requests = SendRequests();
  ASSERT_EQ(requests.size(), 2u);
  container::Container c1 = Posted(requests[0]), c2 = Posted(requests[1]);
  ASSERT_EQ(c1.EventBucket.size(), 1u);
  ASSERT_EQ(c2.EventBucket.size(), 1u);
  const events::Event& m1 = c1.EventBucket[0];
  const events::Event& m2 = c2.EventBucket[0];
  // The first message: no previous hash, the channel's first message (full chain knowledge).
  EXPECT_TRUE(m1.Header.PrevHash.empty());
  EXPECT_EQ(MessagePart(m1).ChainKnowledge, events::ChainKnowledgeFull);
  EXPECT_FALSE(c1.ServerHints.Get(first->MessageID));
  // The second names the first, whose hint travels along, as do the notified accounts'.
  EXPECT_EQ(m2.Header.PrevHash, first->MessageID);
  EXPECT_EQ(MessagePart(m2).ChainKnowledge, events::ChainKnowledgeFull);
  std::optional<events::Event> stored_first = Accepted(first->MessageID);
  ASSERT_TRUE(stored_first);
  EXPECT_EQ(c2.ServerHints.Get(first->MessageID), stored_first->Header.Auxiliary.ServerHint);
  for (size_t p : {0, 1}) {
    EXPECT_EQ(c2.ServerHints.Get(Account(p)), peers_[p].seeded.Account().Header.Auxiliary.ServerHint);
  }
  // "Push-Notifications": the canonical array of the ids, "AA==" for none.
  auto header = [](const loopback::LoggedRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == "Push-Notifications") return value;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(header(requests[0]), "AA==");
  EXPECT_EQ(header(requests[1]), util::Base64Std(util::JoinStringToBeSigned({Account(0), Account(1)})));
  EXPECT_TRUE(requests[0].push_targets.empty());
  EXPECT_EQ(requests[1].push_targets, (std::vector<Bytes>{Account(0), Account(1)}));

  // An unknown account fails the attempt before anything is sent.
  const Bytes stranger(32, '\x44');
  auto refused = app_->SendMessage(org_, channel_, "three", nullptr, {}, {stranger});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("FindAccountRowByHash 0x" + util::HexLower(stranger) +
                                             " failed ",
                                         0),
            0u)
      << refused.error().Text();
  EXPECT_EQ(SendRequests().size(), 2u);
  EXPECT_EQ(StoredMessages(channel_), 2u);
}

TEST_F(SendMessageTest, AFailingPreviousMessageLookupSendsNothing) {
  ASSERT_TRUE(Send("one"));
  // The channel's message table gone: the newest message cannot be read, which is not "no
  // message"; a send without a predecessor would be refused by the server again and again.
  {
    const std::string schema = store_->channelSchemaName(channel_);
    auto tx = store_->StartWriteTransactionForChannel(schema);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE((*tx)->Exec("drop table " + schema + ".message"));
    ASSERT_TRUE((*tx)->Close());
  }
  // Opened again, so that no newest message is cached.
  ASSERT_TRUE(app_->Stop());
  store_.reset();
  app_ = NewApp();
  ASSERT_TRUE(app_);
  ASSERT_TRUE(Open());
  auto sent = Send("two");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text().rfind("genEvents failed: Error getting latest: ", 0), 0u)
      << sent.error().Text();
  EXPECT_EQ(SendRequests().size(), 1u);
}

// ---- collisions ----

TEST_F(SendMessageTest, ScriptedCollisionsWaitLongerEachTimeAndStoreOnlyTheLastAttempt) {
  testing::LogCapture capture(testing::CaptureSink::Form::kBody);
  testing::CaptureSink& sink = capture.sink();
  server().AddFault("POST", kSendPath,
                    Fault::Answer(409, {{"Error-Message", "Not End of Chain"}}).Times(3));
  const size_t from = clock_->Waits().size();
  AsyncSend send(*app_, [&] { return Send("persistent"); });
  ASSERT_TRUE(DriveWaits(send, from));
  auto sent = send.Get();
  ASSERT_TRUE(sent) << sent.error().Text();

  EXPECT_EQ(CollisionWaits(from), (std::vector<std::chrono::nanoseconds>{0ms, 100ms, 200ms}));
  const char* warnings[] = {"warning: SendMessage: Not End of Chain #1, retrying after 0s",
                            "warning: SendMessage: Not End of Chain #2, retrying after 100ms",
                            "warning: SendMessage: Not End of Chain #3, retrying after 200ms"};
  for (const char* w : warnings) EXPECT_EQ(sink.Count(w), 1) << w;
  EXPECT_EQ(sink.Count("#4"), 0);
  // Four attempts, each a new message.
  std::vector<loopback::LoggedRequest> requests = SendRequests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<Bytes> hashes;
  for (const auto& r : requests) hashes.push_back(Posted(r).EventBucket.at(0).Footer.Hash);
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
  EXPECT_EQ(Posted(requests[3]).EventBucket.at(0).Footer.Hash, sent->MessageID);
  auto rows = app_->EnumerateMessages(org_, channel_, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->Id, sent->MessageID);
}

TEST_F(SendMessageTest, CollisionWithoutErrorMessageUsesTheFixedText) {
  testing::LogCapture capture(testing::CaptureSink::Form::kBody);
  testing::CaptureSink& sink = capture.sink();
  server().AddFault("POST", kSendPath, Fault::Answer(409));
  auto sent = Send("again");  // the first wait is 0: no clock to move
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sink.Count("warning: SendMessage: " + std::string(quorapp::kNoErrorMessage) +
                       " #1, retrying after 0s"),
            1);
  EXPECT_EQ(SendRequests().size(), 2u);
}

TEST_F(SendMessageTest, GenuineCollisionChainsToThePeersMessage) {
  quorapp::quorAppImpl* bob = Bob(channel_);
  ASSERT_NE(bob, nullptr);
  server().AddFault("POST", kSendPath, Fault::Hold());
  const size_t from = clock_->Waits().size();
  AsyncSend send(*app_, [&] { return Send("alice's"); });
  ASSERT_TRUE(server().WaitForHeldRequests(1));
  // Bob's message is accepted while alice's first attempt is held; her poll stores it.
  auto bobs = bob->SendMessage(org_, channel_, "bob's", nullptr, {}, {});
  ASSERT_TRUE(bobs) << bobs.error().Text();
  ASSERT_TRUE(testing::Eventually([&] {
    auto latest = store_->LatestMessageInChannelForCategory(channel_, 1);
    return latest && (*latest)->Id == bobs->MessageID;
  }));
  server().ReleaseHeld();
  ASSERT_TRUE(DriveWaits(send, from));
  auto sent = send.Get();
  ASSERT_TRUE(sent) << sent.error().Text();

  // In the order answered: bob's, alice's held attempt (a genuine 409), alice's second.
  std::vector<loopback::LoggedRequest> requests = SendRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[0].account, Account(0));
  EXPECT_EQ(requests[1].status, 409);
  EXPECT_EQ(requests[1].fault, "hold");
  EXPECT_EQ(requests[2].status, 200);
  EXPECT_EQ(CollisionWaits(from), (std::vector<std::chrono::nanoseconds>{0ms}));
  const events::Event second = Posted(requests[2]).EventBucket.at(0);
  EXPECT_EQ(second.Footer.Hash, sent->MessageID);
  EXPECT_EQ(second.Header.PrevHash, bobs->MessageID);
  // Both stores end with the same chain.
  std::vector<Bytes> want = {sent->MessageID, bobs->MessageID};
  for (quorapp::quorAppImpl* app : {app_.get(), bob}) {
    EXPECT_TRUE(testing::Eventually([&] {
      auto rows = app->EnumerateMessages(org_, channel_, {});
      if (!rows) return false;
      std::vector<Bytes> ids;
      for (const auto& r : *rows) ids.push_back(r->Id);
      return ids == want;
    })) << (app == bob ? "bob" : "alice");
  }
}

TEST_F(SendMessageTest, CollisionLoopEndsOnHaltAndAfterFiftyAttempts) {
  {
    SCOPED_TRACE("fifty");
    server().AddFault("POST", kSendPath,
                      Fault::Answer(409, {{"Error-Message", "Not End of Chain"}})
                          .Times(quorapp::kMaxCollisionAttempts));
    const size_t from = clock_->Waits().size();
    AsyncSend send(*app_, [&] { return Send("never"); });
    ASSERT_TRUE(DriveWaits(send, from));
    auto sent = send.Get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(),
              "SendMessage: chain end still moving after 50 attempts: Not End of Chain");
    EXPECT_EQ(SendRequests().size(), 50u);
    EXPECT_EQ(CollisionWaits(from).size(), 49u);
    EXPECT_EQ(StoredMessages(channel_), 0u);
  }
  {
    SCOPED_TRACE("halt");
    server().AddFault("POST", kSendPath, Fault::Answer(409).Times(2));
    const size_t from = clock_->Waits().size();
    AsyncSend send(*app_, [&] { return Send("halted"); });
    // Waiting 100 ms after the second 409: the halt ends the wait.
    ASSERT_TRUE(testing::Eventually([&] { return CollisionWaits(from).size() == 2; }));
    (void)app_->Stop();
    ASSERT_TRUE(testing::Eventually([&] { return send.Done(); }));
    auto sent = send.Get();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(quorapperr::Halting)) << sent.error().Text();
  }
}

// ---- a store that refuses ----

// The server accepted the message and then alice's store refused it: the call answers the
// message's id and the server's time all the same (a user told "failed" would send it
// again), the refusal is logged, and once there is room the long poll stores the message,
// once, on both sides.
TEST_F(SendMessageTest, AMessageTheServerAcceptedIsAnsweredWithItsIdThoughTheStoreRefusedIt) {
  quorapp::quorAppImpl* bob = Bob(channel_);
  ASSERT_NE(bob, nullptr);
  testing::LogCapture capture(testing::CaptureSink::Form::kBody);
  ASSERT_NO_FATAL_FAILURE(FillChannelDatabase(channel_, true));
  auto sent = Send(std::string(quorapp::kMaxMessageBytes, 'z'));
  ASSERT_TRUE(sent) << sent.error().Text();
  std::optional<events::Event> accepted = Accepted(sent->MessageID);
  ASSERT_TRUE(accepted) << "the id is the accepted message's";
  EXPECT_EQ(sent->ServerCreationTime, accepted->Header.Auxiliary.ServerCreationTime);
  EXPECT_EQ(capture.sink().Count("error: SendMessage: StoreEventBucket failed: "), 1);
  EXPECT_TRUE(capture.sink().Contains("database or disk is full"));
  EXPECT_TRUE(testing::Eventually([&] { return StoredMessageIds(channel_).empty(); }))
      << "the store took it: the database was not full";
  ASSERT_TRUE(WaitForMessage(*bob, channel_, sent->MessageID)) << "bob never got it";

  ASSERT_NO_FATAL_FAILURE(FillChannelDatabase(channel_, false));
  const std::vector<Bytes> one = {sent->MessageID};
  EXPECT_TRUE(PollUntil([&] { return StoredMessageIds(channel_) == one; }))
      << "the long poll never stored it";
  // The next message chains to it, and both sides hold each message once.
  auto next = Send("next");
  ASSERT_TRUE(next) << next.error().Text();
  std::optional<events::Event> posted = Accepted(next->MessageID);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->Header.PrevHash, sent->MessageID);
  const std::vector<Bytes> both = {next->MessageID, sent->MessageID};
  EXPECT_EQ(StoredMessageIds(channel_), both);
  EXPECT_TRUE(testing::Eventually([&] {
    auto rows = bob->EnumerateMessages(org_, channel_, {});
    std::vector<Bytes> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r->Id);
    }
    return ids == both;
  })) << "bob's copies";
}

// While alice's store refuses the events that end the chain on the server (bob's message
// through her long poll, or her own accepted message), her send meets 409 and stops at
// once with the store's error instead of trying fifty times; with room again the same
// send goes through. Once the poll has stored the events, a write of its new delta that
// fails refuses nothing the server holds: the send meets 409, waits for the poll's next
// turn, which brings the new end, and goes through.
TEST_F(SendMessageTest, ACollisionTheStoreCannotResolveEndsWithTheStoresError) {
  enum class Refused { kBobsMessage, kOwnMessage, kOnlyTheDelta };
  const struct {
    const char* name;
    Refused refused;
  } cases[] = {
      {"bob's message refused by her long poll", Refused::kBobsMessage},
      {"her own accepted message refused", Refused::kOwnMessage},
      // A refusal stands when the poll stores the events; its delta then keeps failing.
      {"bob's message stored by her long poll, its delta refused", Refused::kOnlyTheDelta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool own = c.refused == Refused::kOwnMessage;
    const bool delta = c.refused == Refused::kOnlyTheDelta;
    const Bytes channel = NewChannel({0, 1});
    ASSERT_FALSE(channel.empty());
    quorapp::quorAppImpl* bob = Bob(channel);
    ASSERT_NE(bob, nullptr);
    auto first = Send("first", channel);
    ASSERT_TRUE(first) << first.error().Text();
    // bob's message then ends the chain at once, without a collision of his own.
    ASSERT_TRUE(WaitForMessage(*bob, channel, first->MessageID));
    testing::LogCapture capture(testing::CaptureSink::Form::kBody);
    ASSERT_NO_FATAL_FAILURE(FillChannelDatabase(channel, true));
    size_t waits = clock_->Waits().size();
    const std::string big(quorapp::kMaxMessageBytes, 'z');
    Result<quorapp::SentMessage> end =
        own ? Send(big, channel) : bob->SendMessage(org_, channel, big, nullptr, {}, {});
    ASSERT_TRUE(end) << end.error().Text();
    if (!own) {
      ASSERT_TRUE(testing::Eventually([&] {
        return capture.sink().Contains("database or disk is full") && PollWaitsAfterAFailure(waits);
      })) << "alice's poll never refused bob's message (refused: "
          << capture.sink().Contains("database or disk is full")
          << ", waiting after it: " << PollWaitsAfterAFailure(waits) << ")";
    }
    if (delta) {
      // Room again, but no delta commits (from now on: a reply of the poll before would
      // fail too): the poll's next turn stores bob's message, and the write of its new
      // delta fails. bob's next message ends the chain while her poll waits its turn.
      ASSERT_NO_FATAL_FAILURE(FailDeltaCommits(true));
      ASSERT_NO_FATAL_FAILURE(FillChannelDatabase(channel, false));
      waits = clock_->Waits().size();
      clock_->Advance(quorapp::kNotifierErrorWait);
      const std::vector<Bytes> stored = {end->MessageID, first->MessageID};
      ASSERT_TRUE(testing::Eventually([&] {
        return StoredMessageIds(channel) == stored && PollWaitsAfterAFailure(waits);
      })) << "alice's poll never stored bob's message (waiting after a failure: "
          << PollWaitsAfterAFailure(waits) << ")";
      EXPECT_TRUE(capture.sink().Contains("FOREIGN KEY constraint failed"));
      end = bob->SendMessage(org_, channel, "the new end", nullptr, {}, {});
      ASSERT_TRUE(end) << end.error().Text();
    }

    const size_t requests = SendRequests().size();
    const size_t from = clock_->Waits().size();
    AsyncSend send(*app_, [&] { return Send("blocked", channel); });
    ASSERT_TRUE(DriveWaits(send, from));
    auto blocked = send.Get();
    const std::vector<loopback::LoggedRequest> attempts = SendRequests();
    ASSERT_GT(attempts.size(), requests);
    EXPECT_EQ(attempts[requests].status, 409) << "the send never met the collision";
    if (delta) {
      ASSERT_TRUE(blocked) << blocked.error().Text();
      EXPECT_EQ(attempts.back().status, 200);
      std::optional<events::Event> posted = Accepted(blocked->MessageID);
      ASSERT_TRUE(posted);
      EXPECT_EQ(posted->Header.PrevHash, end->MessageID);
      ASSERT_NO_FATAL_FAILURE(FailDeltaCommits(false));
      continue;
    }
    ASSERT_FALSE(blocked) << "sent although the chain end is not stored";
    const std::string& text = blocked.error().Text();
    EXPECT_EQ(text.rfind("SendMessage: ", 0), 0u) << text;
    EXPECT_NE(text.find("database or disk is full"), std::string::npos) << text;
    EXPECT_LE(attempts.size() - requests, 3u) << "collision rounds before it stopped";
    for (size_t i = requests; i < attempts.size(); ++i) EXPECT_EQ(attempts[i].status, 409);

    // Room again: the long poll stores what was refused, and the send goes through.
    ASSERT_NO_FATAL_FAILURE(FillChannelDatabase(channel, false));
    const std::vector<Bytes> stored = {end->MessageID, first->MessageID};
    ASSERT_TRUE(PollUntil([&] { return StoredMessageIds(channel) == stored; }));
    auto again = Send("blocked", channel);
    ASSERT_TRUE(again) << again.error().Text();
    std::optional<events::Event> posted = Accepted(again->MessageID);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->Header.PrevHash, end->MessageID);
  }
}

// ---- replies ----

TEST_F(SendMessageTest, RepliesMustMatchTheSentBucket) {
  // A single event for a bucket of one.
  server().SetSendMessageReply(true);
  auto one = Send("single");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(StoredMessages(channel_), 1u);

  // A bucket of three (a rotation for alice alone, bob removed) answered by one event.
  const Bytes pair = NewChannel({0});
  ASSERT_TRUE(app_->NewChannelMemberState(org_, pair, Account(0), 'b'));
  const size_t accepted_before = server().Events().size();
  auto three = Send("rotated", pair);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Text(), "Wrong number of events in Bucket 3!=1");
  server().SetSendMessageReply(false);
  // The server stored the three events; what this store refused comes through the long
  // poll, as every event this device sent and has not acknowledged does.
  const std::vector<events::Event> rotated = server().Events();
  ASSERT_EQ(rotated.size(), accepted_before + 3);
  EXPECT_TRUE(testing::Eventually(
      [&] { return StoredMessageIds(pair) == std::vector<Bytes>{rotated.back().Footer.Hash}; }));

  // Other events in the reply.
  auto stored_one = Accepted(one->MessageID);
  ASSERT_TRUE(stored_one);
  server().AddFault("POST", kSendPath, Fault::Reshaped({.replace_events = {{0, stored_one->Serialize()}}}));
  auto other = Send("swapped");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Unexpected event received");
  // The server stored "swapped": the long poll brings it, once.
  const Bytes swapped = server().Events().back().Footer.Hash;
  EXPECT_TRUE(testing::Eventually([&] {
    return StoredMessageIds(channel_) == std::vector<Bytes>{swapped, one->MessageID};
  }));
}

// ---- rotation inside a send ----

TEST_F(SendMessageTest, SendAfterARemovalRotatesTheKeyFirst) {
  for (const char* removal : {"from the channel", "from the organisation"}) {
    SCOPED_TRACE(removal);
    const bool from_channel = std::string_view(removal) == "from the channel";
    const Bytes channel = NewChannel({0, 1});
    auto before = Send("before", channel);
    ASSERT_TRUE(before) << before.error().Text();
    auto removed = from_channel ? app_->NewChannelMemberState(org_, channel, Account(1), 'b')
                                : app_->NewOrgMemberState(org_, Account(1), 'b');
    ASSERT_TRUE(removed) << removed.error().Text();
    auto members = quorapp::getChannelMembers(*store_, org_, channel);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    auto channel_row = store_->FindChannelRowByHash(channel);
    ASSERT_TRUE(channel_row);
    auto old_key = store_->LatestSessionKeyRow(**channel_row);
    ASSERT_TRUE(old_key);

    if (from_channel) server().AddFault("POST", kSendPath, Fault::Answer(409));
    const size_t requests_before = SendRequests().size();
    auto sent = Send("after", channel);
    ASSERT_TRUE(sent) << sent.error().Text();
    std::vector<loopback::LoggedRequest> requests = SendRequests();
    ASSERT_EQ(requests.size(), requests_before + (from_channel ? 2 : 1));
    const events::EventBucket bucket = Posted(requests.back()).EventBucket;
    ASSERT_EQ(bucket.size(), 4u);
    const auto* key = bucket[0].As<events::EventPartChannelSessionKey>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(bucket[0].Header.PrevHash, (*old_key)->Id);
    // The newest message of each category the channel has (its name is no message here).
    EXPECT_EQ(key->LastMsgCategories, "1");
    EXPECT_EQ(key->LastMsgPerCategory, before->MessageID);
    for (size_t i = 0; i < 2; ++i) {
      const auto* share = bucket[1 + i].As<events::EventPartChannelSessionKeyShare>();
      ASSERT_NE(share, nullptr);
      auto account = store_->FindAccountRowByHash((*members)[i]->Account);
      ASSERT_TRUE(account);
      auto ring = store_->LatestKeyRingRow(**account);
      ASSERT_TRUE(ring);
      EXPECT_EQ(share->RecipientKeyringHash, (*ring)->Id) << i;
      EXPECT_EQ(bucket[1 + i].Header.ParentHash, bucket[0].Footer.Hash);
    }
    EXPECT_EQ(bucket[3].Footer.Hash, sent->MessageID);
    EXPECT_EQ(bucket[3].Header.ParentHash, bucket[0].Footer.Hash);
    EXPECT_EQ(bucket[3].Header.PrevHash, before->MessageID);
    std::optional<events::Event> accepted = Accepted(sent->MessageID);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Header.Auxiliary.ServerCreationTime, sent->ServerCreationTime);
    // No share on the server names carol's key ring since.
    for (const events::Event& e : server().Events()) {
      const auto* share = e.As<events::EventPartChannelSessionKeyShare>();
      if (share != nullptr && e.Header.ParentHash == bucket[0].Footer.Hash) {
        EXPECT_NE(share->RecipientKeyringHash, KeyRing(1));
      }
    }
    auto now_key = store_->LatestSessionKeyRow(**channel_row);
    ASSERT_TRUE(now_key);
    EXPECT_EQ((*now_key)->Id, bucket[0].Footer.Hash);
    if (from_channel) {
      // The 409 made a new key and shares; one key is stored.
      const events::EventBucket first = Posted(requests[requests.size() - 2]).EventBucket;
      ASSERT_EQ(first.size(), 4u);
      EXPECT_NE(first[0].Footer.Hash, bucket[0].Footer.Hash);
      EXPECT_NE(first[1].Footer.Hash, bucket[1].Footer.Hash);
      auto keys = store_->EnumerateRowsAs<cb::ChannelSessionKeyRow>(
          "where parent=?", {cb::OwnedArg::Blob(channel)});
      ASSERT_TRUE(keys);
      EXPECT_EQ(keys->size(), 2u);
      // Carol's poll brings nothing of it: with her poll and alice's held for want of
      // events, her store has the channel but not the message.
      auto carol = NewApp();
      ASSERT_TRUE(carol);
      ASSERT_TRUE(carol->StartUp(peers_[1].id));
      ASSERT_TRUE(testing::Eventually([&] { return carol->GetChannel(channel).has_value(); }));
      ASSERT_TRUE(server().WaitForHeldPolls(2));
      auto carols = carol->EnumerateMessages(org_, channel, {});
      ASSERT_TRUE(carols) << carols.error().Text();
      for (const auto& r : *carols) EXPECT_NE(r->Id, sent->MessageID);
      // Re-admitted, carol gets a share of the new key and reads the message.
      const size_t events_before = server().Events().size();
      auto back = app_->NewChannelMemberState(org_, channel, Account(1), 'm');
      ASSERT_TRUE(back) << back.error().Text();
      bool shared = false;
      std::vector<events::Event> all = server().Events();
      for (size_t i = events_before; i < all.size(); ++i) {
        const auto* share = all[i].As<events::EventPartChannelSessionKeyShare>();
        shared |= share != nullptr && share->RecipientKeyringHash == KeyRing(1) &&
                  all[i].Header.ParentHash == bucket[0].Footer.Hash;
      }
      EXPECT_TRUE(shared);
      auto read = WaitForMessage(*carol, channel, sent->MessageID);
      ASSERT_TRUE(read) << "carol never read it";
      EXPECT_EQ(read->Text, "after");
      (void)carol->Stop();
    }
    // Bob reads it.
    quorapp::quorAppImpl* bob = Bob(channel);
    ASSERT_NE(bob, nullptr);
    auto row = WaitForMessage(*bob, channel, sent->MessageID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, "after");
  }
}

// ---- queries ----

TEST_F(SendMessageTest, EnumerateMessagesFilters) {
  std::vector<Bytes> ids;  // oldest first
  for (int i = 0; i < 30; ++i) {
    auto sent = Send("m" + std::to_string(i));
    ASSERT_TRUE(sent) << sent.error().Text();
    ids.push_back(sent->MessageID);
  }
  auto newest = [&](int from, int to) {  // ids[from..to] newest first
    std::vector<Bytes> out;
    for (int i = to; i >= from; --i) out.push_back(ids[i]);
    return out;
  };
  struct Case {
    const char* name;
    quorapp::StringMap filters;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"none", {}, newest(0, 29)},
      {"limit 20 of 30", {{"type", "limit"}, {"limit", "20"}}, newest(10, 29)},
      {"before", {{"type", "paging-before-id"}, {"limit", "5"}, {"before", ids[20]}}, newest(15, 19)},
      {"from", {{"type", "paging-from-id"}, {"limit", "5"}, {"before", ids[20]}}, newest(15, 19)},
      {"after", {{"type", "paging-after-id"}, {"limit", "5"}, {"after", ids[20]}},
       {ids[21], ids[22], ids[23], ids[24], ids[25]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = app_->EnumerateMessages(org_, channel_, c.filters);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<Bytes> got;
    for (const auto& r : *rows) got.push_back(r->Id);
    EXPECT_EQ(got, c.want);
  }
  auto unknown = app_->EnumerateMessages(org_, channel_, {{"type", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "EnumerateMessages failed: Unknown filter x");
}

TEST_F(SendMessageTest, UnreadCountStopsAt101) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(Send("u" + std::to_string(i)));
  auto count = app_->GetUnreadCount(org_, channel_);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 101);
  auto unknown = app_->GetUnreadCount(org_, Bytes(32, '\x55'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind("FindChannelRowByHash failed: ", 0), 0u);
}

TEST_F(SendMessageTest, SearchFindsTermsTheEngineWouldRefuseBare) {
  const std::vector<std::string> texts = {
      "send an e-mail today", "I don't know", "version 3.5 is out", "compute a*b now",
      "salt AND pepper",
      // Read as a* AND b, "a*b" would find this one too.
      "b about", "hello wonderful world"};
  std::map<std::string, Bytes> ids;
  for (const std::string& t : texts) {
    auto sent = Send(t);
    ASSERT_TRUE(sent) << sent.error().Text();
    ids[t] = sent->MessageID;
  }
  struct Case {
    const char* search;
    std::vector<std::string> want;  // oldest first
  };
  const Case cases[] = {
      {"e-mail", {"send an e-mail today"}},
      {"don't", {"I don't know"}},
      {"3.5", {"version 3.5 is out"}},
      {"a*b", {"compute a*b now"}},  // the phrase a b
      {"about", {"b about"}},
      {"AND", {"salt AND pepper"}},
      {"hello world", {}},  // one phrase: the terms next to each other
      {"hello wonderful", {"hello wonderful world"}},
      {"wonder*", {"hello wonderful world"}},
      {"  \t ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    quorapp::RowList<cb::MessageRow> found = app_->Search(org_, channel_, c.search);
    std::vector<Bytes> got, want;
    for (const auto& r : found) got.push_back(r->Id);
    for (const std::string& t : c.want) want.push_back(ids[t]);
    EXPECT_EQ(got, want);
  }
}

TEST_F(SendMessageTest, GetChannelNameWantsExactlyOneRecord) {
  auto one = app_->GetChannelName(channel_);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one)->Name, "team");
  EXPECT_EQ((*one)->Channel, channel_);

  auto none = app_->GetChannelName(Bytes(32, '\x66'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "GetChannelName failed: wrong number of channel_name rows (0)");

  {
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(
        "insert into channel_name (id, name, purpose, client_creation_time, creation_time, "
        "channel) values (X'01', 'second', '', 0, 0, X'" + util::HexLower(channel_) + "')"));
    ASSERT_TRUE((*tx)->Close());
  }
  auto two = app_->GetChannelName(channel_);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "GetChannelName failed: wrong number of channel_name rows (2)");
}

}  // namespace
}  // namespace quor::apptesting
