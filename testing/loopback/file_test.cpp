// Attachment bodies on the loopback server: HEAD and PUT of "files/<org hint>/<id>".

#include "quorlib/hasher/sha.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

namespace quor::loopback {
namespace {

// Each test starts with two logged-in accounts, alice and bob, each owning one organisation.
// Attachments are registered for alice in org_, then driven over HTTP with Head and Put, and the
// outcome is compared with what the server object says it holds.
class FileTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    for (auto [name, slot] : {std::pair{"alice", &alice_}, {"bob", &bob_}}) {
      auto a = TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
      ASSERT_TRUE((*slot)->LogIn());
    }
    org_ = MakeOrg(*alice_, "team");
    other_org_ = MakeOrg(*bob_, "other");
    // The organisation's server hint is read from alice's own store, so MakeOrg must have run
    // first. Path and the AttachmentHeld calls both name the organisation by this hint, not by its
    // hash.
    auto row = alice_->store().FindOrgRowByHash(org_);
    ASSERT_TRUE(row);
    hint_ = (*row)->Server_hint;
  }
  void TearDown() override {
    // The accounts were created against the fixture's server, so they are released before the base
    // class tears down.
    alice_.reset();
    bob_.reset();
    LoopbackServerTest::TearDown();
  }
  Bytes MakeOrg(TestAccount& a, std::string_view name) {
    auto org = a.OrgEvents(name);
    EXPECT_TRUE(org);
    EXPECT_TRUE(a.Send("new-org", *org));
    return org->front().Footer.Hash;
  }
  // Registers straight on the server object, without a request, with alice as the uploader. The
  // digest covers the whole body, so it can match only once every chunk is in. The tag fills all
  // 32 bytes of the id, so each attachment in a test needs its own tag.
  Bytes Register(std::string_view body, char tag) {
    Bytes id(32, tag);
    auto d = hasher::Sha256(body);
    auto r = server().RegisterAttachment(alice_->AccountHash(), org_, id,
                                         static_cast<int64_t>(body.size()),
                                         Bytes(reinterpret_cast<const char*>(d.data()), d.size()));
    EXPECT_TRUE(r) << r.error().Text();
    return id;
  }
  std::string Path(BytesView id) {
    return "files/" + util::Str64FromID(hint_) + "/" + util::Str64FromID(id);
  }
  HeaderList Headers(TestAccount& who, BytesView org) {
    HeaderList h = who.SessionHeader();
    // Alice's store is asked first, whoever sends. That gives bob valid headers for org_, so his
    // PUT gets as far as the uploader check; his own store is used only for an organisation
    // alice's lookup fails on.
    auto ids = alice_->Ids(org, {});
    if (!ids) ids = who.Ids(org, {});
    EXPECT_TRUE(ids);
    for (auto& x : *ids) h.push_back(x);
    return h;
  }
  CurlReply Head(BytesView id) { return alice_->http().Send("HEAD", Path(id), Headers(*alice_, org_)); }
  // The range is sent as given and never derived from the body, so a test can make the two
  // disagree.
  CurlReply Put(BytesView id, std::string range, std::string_view body, TestAccount* who = nullptr,
                std::string type = "binary/octet-stream") {
    TestAccount& a = who ? *who : *alice_;
    HeaderList h = Headers(a, org_);
    h.emplace_back("Content-Type", type);
    h.emplace_back("Content-Range", range);
    return a.http().Send("PUT", Path(id), h, body);
  }

  StoreDirs dirs_;
  std::unique_ptr<TestAccount> alice_, bob_;
  Bytes org_, other_org_, hint_;
};

TEST_F(FileTest, UploadsInChunksToTheRegisteredDigest) {
  const std::string body = "0123456789";
  const Bytes id = Register(body, 'a');
  // No attachment was registered under this id, so both methods answer 404.
  EXPECT_EQ(Head(Bytes(32, 'z')).status, 404);
  EXPECT_EQ(Put(Bytes(32, 'z'), "bytes 0-3/10", "0123").status, 404);

  // HEAD tells the three states apart by status: 204 for registered with nothing held, 206 for a
  // part, 200 for complete.
  CurlReply h = Head(id);
  EXPECT_EQ(h.status, 204);
  CurlReply bob = Put(id, "bytes 0-3/10", "0123", bob_.get());
  EXPECT_EQ(bob.status, 409);
  EXPECT_EQ(bob.body, "rejected: not the uploader");

  EXPECT_EQ(Put(id, "bytes 0-3/10", "0123").status, 200);
  h = Head(id);
  EXPECT_EQ(h.status, 206);
  // Ranges are inclusive at both ends: four held bytes are reported as 0-3.
  EXPECT_EQ(h.First("Content-Length"), "4");
  EXPECT_EQ(h.First("Content-Range"), "bytes 0-3/10");
  EXPECT_TRUE(h.body.empty());

  // With four bytes held the next chunk has to start at 4. A chunk starting at 2 is refused, and
  // the reply body names the offset to go on from.
  CurlReply gap = Put(id, "bytes 2-5/10", "2345");
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.body, "start=4");

  // This chunk brings the total to ten bytes, which is when the digest is compared. The mismatch
  // discards everything, the good first four bytes included, so the upload starts over from 0.
  CurlReply wrong = Put(id, "bytes 4-9/10", "45678X");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body, "rejected: digest mismatch");
  EXPECT_EQ(server().AttachmentHeld(hint_, id)->held, "");
  EXPECT_EQ(Head(id).status, 204);

  // One PUT may carry the whole body. The completing PUT answers 201, where a partial one answered
  // 200.
  EXPECT_EQ(Put(id, "bytes 0-9/10", body).status, 201);
  h = Head(id);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.First("Content-Length"), "10");
  // Once complete, even the identical bytes are refused, and the body says "complete" instead of
  // an offset.
  CurlReply again = Put(id, "bytes 0-9/10", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "complete");
  auto held = server().AttachmentHeld(hint_, id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->complete);
  EXPECT_EQ(held->held, body);
}

TEST_F(FileTest, FaultsForgetOrMisreportWhatIsHeld) {
  const std::string body = "0123456789";
  const Bytes id = Register(body, 'b');
  ASSERT_EQ(Put(id, "bytes 0-5/10", "012345").status, 200);
  // The claim changes only what is reported: two bytes read as 0-1 while six are still held, as
  // the second HEAD shows.
  server().ClaimAttachmentHeld(hint_, id, 2);
  EXPECT_EQ(Head(id).First("Content-Range"), "bytes 0-1/10");
  EXPECT_EQ(Head(id).First("Content-Range"), "bytes 0-5/10");  // the claim was for one HEAD
  // A cut really drops bytes: the first three stay, reported as 0-2.
  server().CutAttachmentHeld(hint_, id, 3);
  EXPECT_EQ(Head(id).First("Content-Range"), "bytes 0-2/10");
  // Cutting to nothing gives 204 again, the same answer as before the first chunk.
  server().CutAttachmentHeld(hint_, id, 0);
  EXPECT_EQ(Head(id).status, 204);
}

// Unlike the 409 refusals of a well-formed upload, each request here is answered 400 and recorded
// as one violation.
TEST_F(FileTest, ViolationsOfTheUploadRules) {
  const Bytes id = Register("0123456789", 'c');
  // Registered with 600000 bytes so that the oversized chunk below lies inside the length and
  // agrees with its range (0-524352 is 524353 bytes), leaving its size as the only thing wrong.
  const Bytes big = Register(std::string(600000, 'x'), 'd');
  struct Case {
    const char* name;
    std::function<CurlReply()> send;
  };
  // Each case breaks one rule. For instance 0-4 names five bytes where four are sent, and 8-11
  // names four bytes but runs past the last index, 9.
  const std::vector<Case> cases = {
      {"content type", [&] { return Put(id, "bytes 0-3/10", "0123", nullptr, "application/octet-stream"); }},
      {"another length", [&] { return Put(id, "bytes 0-3/11", "0123"); }},
      {"range and body apart", [&] { return Put(id, "bytes 0-4/10", "0123"); }},
      {"range past the end", [&] { return Put(id, "bytes 8-11/10", "0123"); }},
      {"no range form", [&] { return Put(id, "0-3/10", "0123"); }},
      {"body too large",
       [&] { return Put(big, "bytes 0-524352/600000", std::string(524353, 'x')); }},
      {"another organisation", [&] {
         // Put always sends the headers of org_, so this request is built by hand: bob's ids for
         // his own organisation, on a path that still names alice's.
         HeaderList h = Headers(*bob_, other_org_);
         h.emplace_back("Content-Type", "binary/octet-stream");
         h.emplace_back("Content-Range", "bytes 0-3/10");
         return bob_->http().Send("PUT", Path(id), h, "0123");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = c.send();
    EXPECT_EQ(r.status, 400);
    // Taking the violations must also empty the list, or the count would grow from case to case.
    EXPECT_EQ(server().TakeViolations().size(), 1u);
  }
  EXPECT_EQ(server().AttachmentHeld(hint_, id)->held, "");
}

// new-attachment registers what its headers describe under a fresh id; malformed requests
// are violations and register nothing.
TEST_F(FileTest, NewAttachmentRegistersTheDescribedBody) {
  // The header carries the digest as text; the server has to hold the 32 raw bytes, which is what
  // is compared below.
  const std::string digest = util::Str64FromID(Bytes(32, '\x11'));
  auto send = [&](std::vector<std::pair<std::string, std::string>> extra, std::string body = {}) {
    HeaderList h = Headers(*alice_, org_);
    for (auto& x : extra) h.push_back(x);
    return alice_->http().Send("POST", "action/account/new-attachment", h, body);
  };
  CurlReply ok = send({{"Ciphertext-Length", "131088"}, {"Ciphertext-Digest", digest}});
  ASSERT_EQ(ok.status, 200);
  // The reply body is the new id itself, as raw bytes, and serves directly as the lookup key.
  ASSERT_EQ(ok.body.size(), 32u);
  auto held = server().AttachmentHeld(hint_, ok.body);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->length, 131088);
  EXPECT_EQ(held->digest, Bytes(32, '\x11'));
  EXPECT_EQ(held->org, org_);
  EXPECT_EQ(held->account, alice_->AccountHash());
  // The same digest sent again must not lead back to the first id.
  EXPECT_NE(send({{"Ciphertext-Length", "0"}, {"Ciphertext-Digest", digest}}).body, ok.body);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The 0xfb bytes are chosen because standard base64 writes them with "+" and "/" (three of them
  // give "+/v7"), characters the id text form does not take. The 31-byte digest is well encoded
  // but one byte short.
  const Case cases[] = {
      {"no length", {{"Ciphertext-Digest", digest}}, ""},
      {"signed length", {{"Ciphertext-Length", "-5"}, {"Ciphertext-Digest", digest}}, ""},
      {"length with a letter", {{"Ciphertext-Length", "5x"}, {"Ciphertext-Digest", digest}}, ""},
      {"standard base64 digest",
       {{"Ciphertext-Length", "5"}, {"Ciphertext-Digest", util::Base64Std(Bytes(32, '\xfb'))}},
       ""},
      {"short digest",
       {{"Ciphertext-Length", "5"}, {"Ciphertext-Digest", util::Str64FromID(Bytes(31, 'a'))}},
       ""},
      {"a body", {{"Ciphertext-Length", "5"}, {"Ciphertext-Digest", digest}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = send(c.headers, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(server().TakeViolations().size(), 1u);
  }
}

}  // namespace
}  // namespace quor::loopback
