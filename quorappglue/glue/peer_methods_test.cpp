// The peer, verification and directory methods against a scripted application object,
// through the endpoint.

#include "quorappglue/glue/peer_methods.h"

#include "testing/app/scripted_session.h"

#include <functional>

namespace quor::glue {
namespace {

using namespace testfixture;

// The newest key ring of every account is 'k'; account 'n' has none.
class KeyRingStore final : public RowStore {
 public:
  std::string_view StorageName() const override { return ""; }
  Result<std::shared_ptr<AccountKeyRingRow>> LatestKeyRingRow(const AccountRow& account) override {
    // Gives the tests an account that is found but has no key ring, so the second step of a peer
    // lookup can fail on its own.
    if (account.Id == Id('n')) return Fail("LatestKeyRingRow failed: no key ring");
    auto k = std::make_shared<AccountKeyRingRow>();
    // The id is the one field set, because the fingerprint of a peer record is taken from nothing
    // else.
    k->Id = Id('k');
    return k;
  }
};

// Runs each call through the endpoint against a fake application whose operations a test scripts
// one by one. Account rows made here point at the fixture's store, through which the code under
// test finds the newest key ring.
class PeerMethodsTest : public ScriptedSession {
 protected:
  std::shared_ptr<AccountRow> Account(char id, std::string email) {
    auto a = std::make_shared<AccountRow>();
    // Only the id and the e-mail are set. With no other user name on the row, "GetPeerFromID"
    // falls back to the e-mail and gives the same name as "GetPeer".
    a->Id = Id(id);
    a->Email = std::move(email);
    // The row keeps a bare pointer to store_, so rows made here must not outlive the fixture.
    // Without the backend the key ring lookup would have no store to ask.
    a->internals().backend = &store_;
    return a;
  }
  KeyRingStore store_;
};

// `script(app, args, fail)` scripts the operation to note its arguments in `args` and to
// fail with kBroken when `fail`.
using Script = std::function<void(FakeQuorApp&, std::string& args, bool fail)>;

// Runs every table entry three times: with the operation succeeding, with it failing, and with a
// session that does not exist. "GetPeer" and "GetPeerFromID" are left to PeersByNameAndById, as
// they need account rows.
TEST_F(PeerMethodsTest, EachMethodCallsItsOperationAndAnswersItsForm) {
  // Twenty equal bytes, so that the decoded hash is easy to write out again in the expected
  // arguments.
  const std::string h64 = util::Str64FromID(Bytes(20, 'h'));
  // The request carries base64 while the operations must note the decoded "level-2!", which proves
  // the decoding step.
  const std::string secret64 = util::Base64Std("level-2!");
  struct Case {
    const char* method;
    nlohmann::json params;
    Script script;
    std::string args;       // as noted by the operation
    nlohmann::json result;  // the answer's JSON value
    bool can_fail = true;   // the operation's error reaches the front end
  };
  // An expected "null" is the text that StateChanged answers, while nullptr stands for JSON null.
  // The two compare as different, so the table pins down which form each method uses. Entries with
  // can_fail false either have no operation that reports an error or, for "VerificationHash", hide
  // it from the front end.
  const Case cases[] = {
      {"KeyRingFingerprint", {}, [](FakeQuorApp& a, std::string&, bool) {
         a.onKeyRingFingerprint = [] { return Id('k'); }; }, "", Text('k'), false},
      {"VerificationHash", {}, [](FakeQuorApp& a, std::string&, bool fail) {
         // This script does fail in the second round, yet the entry expects no error, since the
         // method turns a failure into an empty text.
         a.onVerificationHash = [fail] { return Or(fail, Bytes(20, 'h')); }; }, "", h64, false},
      {"PeerData", {}, [](FakeQuorApp& a, std::string&, bool) {
         // The account gets 'a' and the key ring 'k', so a mix-up of accountId and keyRingId
         // shows. keyRingId and fingerprint share 'k' and could be swapped unnoticed.
         a.onAccountPubID = [] { return Id('a'); };
         a.onKeyRingPubID = [] { return Id('k'); };
         a.onKeyRingFingerprint = [] { return Id('k'); }; }, "",
       {{"accountId", Text('a')}, {"keyRingId", Text('k')}, {"username", ""}, {"fingerprint", Text('k')}},
       false},
      {"LDAPed", {}, [](FakeQuorApp& a, std::string&, bool) { a.onLDAPed = [] { return true; }; },
       "", true, false},
      {"PeerVerificationHash",
       {{"PeerUsername", "bob"}, {"Fingerprint", Text('f')}, {"ProvidedHash", h64}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onPeerVerificationHash = [&args, fail](const std::string& u, const Bytes& f, const Bytes& h) {
           // Notes the decoded bytes, not the request's texts, so the comparison fails if a
           // parameter is passed on undecoded.
           args = u + "|" + f + "|" + h;
           return Or(fail, true);
         }; },
       "bob|" + Id('f') + "|" + Bytes(20, 'h'), true},
      {"VerifyPeerKeyRing",
       {{"PeerUsername", "anything"}, {"PeerAccountID", Text('b')}, {"PeerKeyRingID", Text('k')},
        {"VerificationMethod", "in person"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onVerifyPeerKeyRing = [&args, fail](const Bytes& acc, const Bytes& ring, const std::string& m) {
           // PeerUsername is sent as "anything" but has no place in the noted arguments, because
           // the operation takes no such parameter.
           args = acc + "|" + ring + "|" + m;
           return OrVoid(fail);
         }; },
       Id('b') + "|" + Id('k') + "|in person", "null"},
      {"FetchPeer", {{"PeerUsername", "x"}}, [](FakeQuorApp&, std::string&, bool) {}, "", "null", false},
      {"GetPeerProfiles", {{"Item", "x"}, {"Since", 5}}, [](FakeQuorApp&, std::string&, bool) {}, "", "",
       false},
      {"FetchLDAPPublicKey",
       {{"Username", "dma@corp.example"}, {"ServerURI", "srv"}, {"Fingerprint", Text('f')}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onFetchLDAPPublicKey = [&args, fail](const apptypes::AccountIdentifier& id, const Bytes& f) {
           args = Ident(id) + "|" + f;
           return OrVoid(fail);
         }; },
       "dma@corp.example@@srv|" + Id('f'), nullptr},
      {"UntrustLDAPPublicKey", {{"Username", "dma@corp.example"}, {"ServerURI", "srv"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onUntrustLDAPPublicKey = [&args, fail](const apptypes::AccountIdentifier& id) {
           args = Ident(id);
           return OrVoid(fail);
         }; },
       "dma@corp.example@@srv", "null"},
      {"LinkToLDAP", {{"LDAPPassword", "pw"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onLinkToLDAP = [&args, fail](const util::SecretBytes& pw) {
           // Secret turns the SecretBytes back into text for the comparison.
           args = Secret(pw);
           return OrVoid(fail);
         }; },
       "pw", "null"},
      {"LDAPBindResponse",
       {{"Username", "u@corp.example"}, {"ServerURI", "srv"}, {"SecureExchangeToken", "tok"},
        {"Level2Secret", secret64}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onLDAPBindResponse = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& t,
                                              const util::SecretBytes& s) {
           // Ends in "level-2!", the decoded form of secret64.
           args = Ident(id) + "|" + t + "|" + Secret(s);
           return OrVoid(fail);
         }; },
       "u@corp.example@@srv|tok|level-2!", "null"},
      {"LinkLDAPAccount",
       {{"Username", "u@corp.example"}, {"ServerURI", "srv"}, {"SecureExchangeToken", "tok"},
        {"Level2Secret", secret64}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onLinkLDAPAccount = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& t,
                                             const util::SecretBytes& s) -> Result<util::SecretBytes> {
           args = Ident(id) + "|" + t + "|" + Secret(s);
           if (fail) return Fail(kBroken);
           // Given as SecretBytes and expected in the reply as the plain text "generated".
           return util::SecretBytes(BytesView("generated"));
         }; },
       "u@corp.example@@srv|tok|level-2!", "generated"},
      {"SetupLDAPAccount",
       {{"Username", "user@corp.example"}, {"ServerURI", "srv"}, {"PhoneNumber", "+1"},
        {"TotpVerifier", "totp"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetupLDAPAccount = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& p,
                                              const Bytes& t) -> Result<quorapp::LDAPAccountSetup> {
           // The verifier is noted as "totp", just as it was sent, which shows that it is not
           // decoded on the way.
           args = Ident(id) + "|" + p + "|" + t;
           if (fail) return Fail(kBroken);
           // The secret starts with 0xff, which is not valid UTF-8, so it could not travel as raw
           // text. Its five bytes become "/wECAwQ=": the first three give "/wEC", the last two
           // "AwQ" plus one "=". The leading "/" also tells the standard alphabet from the URL
           // one, which would write "_".
           return quorapp::LDAPAccountSetup{util::SecretBytes(BytesView("pw")),
                                            util::SecretBytes(BytesView("\xff\x01\x02\x03\x04"))};
         }; },
       "user@corp.example@@srv|+1|totp", {{"password", "pw"}, {"level2Secret", "/wECAwQ="}}},
      {"GetSetupLDAPLink", {{"OrgID", Text('o')}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onGetSetupLDAPLink = [&args, fail](const Bytes& org) {
           // The organisation's id is noted as bytes, while the request held its id text.
           args = org;
           return Or<std::string>(fail, "https://console/?o=1&area=setupldap");
         }; },
       Id('o'), "https://console/?o=1&area=setupldap"},
      {"GetDomainClaimLink", {{"OrgID", Text('o')}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onGetDomainClaimLink = [&args, fail](const Bytes& org) {
           args = org;
           return Or<std::string>(fail, "https://console/?o=1&area=domainclaiming");
         }; },
       Id('o'), "https://console/?o=1&area=domainclaiming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // An entry written with {} holds JSON null; it becomes an empty object before the session id
    // is added.
    nlohmann::json params = c.params.is_null() ? nlohmann::json::object() : c.params;
    params["SessionID"] = 1;
    // The scripted operations hold this string by reference, so they may be called only within
    // this turn of the loop.
    std::string args;
    c.script(*app_, args, false);
    Reply r = Call(c.method, params);
    EXPECT_EQ(r.error, "");
    // Compares JSON values, so the text "null", JSON null, false and the empty text are all told
    // apart.
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(args, c.args);

    // Scripts the same operation again, now to fail. The arguments are not compared a second time.
    c.script(*app_, args, true);
    r = Call(c.method, params);
    if (c.can_fail) {
      EXPECT_EQ(r.error, "Operation failed: broken");
      // A failed call carries no result beside its error.
      EXPECT_EQ(r.result, "");
    } else {
      EXPECT_EQ(r.error, "");
    }

    // Counted after both earlier calls, so that the comparison below sees the refused call alone.
    const size_t calls = app_->Calls().size();
    params["SessionID"] = 0;
    EXPECT_EQ(Call(c.method, params).error, "Invalid session: 0");
    // The session check comes before the method's own work: an unknown session leaves the
    // application untouched, also for methods that would have answered without it.
    EXPECT_EQ(app_->Calls().size(), calls);
  }
  // A store that cannot give the hash: the empty text.
  app_->onVerificationHash = [] { return Result<Bytes>(Fail(kBroken)); };
  // The loop checked only that the error is absent; this checks what is answered in its place.
  EXPECT_EQ(Call("VerificationHash", {{"SessionID", 1}}).result, "");
}

// Sends malformed secrets to both methods that take one and expects each call to stop before the
// operation.
TEST_F(PeerMethodsTest, Level2SecretIsStrictStandardBase64) {
  // Both operations are scripted to succeed, so a secret that slipped through decoding would show
  // as a call without an error.
  app_->onLDAPBindResponse = [](const apptypes::AccountIdentifier&, const std::string&,
                                const util::SecretBytes&) { return Result<void>(); };
  app_->onLinkLDAPAccount = [](const apptypes::AccountIdentifier&, const std::string&,
                               const util::SecretBytes&) {
    return Result<util::SecretBytes>(util::SecretBytes(BytesView("pw")));
  };
  for (const char* method : {"LDAPBindResponse", "LinkLDAPAccount"}) {
    // One reason for refusal each: five characters are no multiple of four, "-" and "_" belong to
    // the URL alphabet, and "AAA" lacks its "=".
    for (const char* secret : {"AAAAA", "AA-A", "AA_A", "AAA"}) {
      SCOPED_TRACE(std::string(method) + " " + secret);
      const size_t calls = app_->Calls().size();
      // ServerURI and SecureExchangeToken are left out, and the call still gets as far as decoding
      // the secret.
      Reply r = Call(method, {{"SessionID", 1}, {"Username", "u@corp.example"}, {"Level2Secret", secret}});
      // rfind with position 0 can match only at the start, so this tests for the prefix. The rest
      // of the message is left open.
      EXPECT_EQ(r.error.rfind("Failed to decode Level2Secret: ", 0), 0u) << r.error;
      // Something must follow the prefix, namely the decoder's own reason.
      EXPECT_GT(r.error.size(), std::string("Failed to decode Level2Secret: ").size());
      EXPECT_EQ(app_->Calls().size(), calls);
    }
  }
}

// Covers both stages of a peer lookup: finding the account, then its newest key ring. Either may
// fail, and each error must arrive with its own text.
TEST_F(PeerMethodsTest, PeersByNameAndById) {
  app_->onGetPeerAccountDataFromEmail = [this](const std::string& name)
      -> Result<std::shared_ptr<AccountRow>> {
    if (name == "bob@example.org") return Account('b', "bob@example.org");
    // Account 'n' is found, so the failure comes later, from KeyRingStore.
    if (name == "nokeys") return Account('n', "nokeys");
    return Failf("GetPeerAccountDataFromEmail failed: Got 0 peers for the username %s", name.c_str());
  };
  app_->onGetAccountFromID = [this](const Bytes& id) -> Result<std::shared_ptr<AccountRow>> {
    if (id == Id('b')) return Account('b', "bob@example.org");
    return Fail("GetAccountFromID failed: no rows");
  };
  // One expected record for both lookups. The fingerprint is the id of the store's key ring 'k',
  // and keyRingId stays empty.
  const nlohmann::json bob = {{"accountId", Text('b')}, {"keyRingId", ""},
                              {"username", "bob@example.org"}, {"fingerprint", Text('k')}};
  Reply r = Call("GetPeer", {{"SessionID", 1}, {"PeerUsername", "bob@example.org"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, bob);
  // Looks up by id text; the script compares with Id('b'), so the text must have been decoded
  // first.
  r = Call("GetPeerFromID", {{"SessionID", 1}, {"PeerID", Text('b')}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, bob);
  EXPECT_EQ(Call("GetPeer", {{"SessionID", 1}, {"PeerUsername", "carol"}}).error,
            "GetPeerAccountDataFromEmail failed: Got 0 peers for the username carol");
  // No partial peer is answered for an account without a key ring: the store's error becomes the
  // error of the call.
  EXPECT_EQ(Call("GetPeer", {{"SessionID", 1}, {"PeerUsername", "nokeys"}}).error,
            "LatestKeyRingRow failed: no key ring");
  EXPECT_EQ(Call("GetPeerFromID", {{"SessionID", 1}, {"PeerID", Text('z')}}).error,
            "GetAccountFromID failed: no rows");
}

// Shows that a damaged hash is no error of the call: the operation still runs, on fewer bytes, and
// its false is the answer.
TEST_F(PeerMethodsTest, AProvidedHashThatDoesNotDecodeArrivesShorter) {
  Bytes seen;
  app_->onPeerVerificationHash = [&](const std::string&, const Bytes&, const Bytes& h) {
    // Copied out because the argument is only a reference that need not outlive the call.
    seen = h;
    return Result<bool>(false);
  };
  const std::string good = util::Str64FromID(Bytes(20, 'h'));
  std::string bad = good;
  // Replaces one character in the middle with "*", leaving intact text on both sides of it.
  bad[10] = '*';
  // PeerUsername and Fingerprint are left out and reach the operation with their defaults; the
  // script looks at the hash alone.
  Reply r = Call("PeerVerificationHash", {{"SessionID", 1}, {"ProvidedHash", bad}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, false);
  // The exact length is left open; what counts is that it falls short of the twenty bytes of a
  // full hash.
  EXPECT_LT(seen.size(), 20u);
  // What does arrive consists of 'h' bytes only, so the bad character adds no stray byte. The
  // check also holds when nothing arrives.
  EXPECT_EQ(seen, Bytes(seen.size(), 'h'));
}

}  // namespace
}  // namespace quor::glue
