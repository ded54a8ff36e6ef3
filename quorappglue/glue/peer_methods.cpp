/*
 * Answers front-end calls about key rings, peers and the LDAP link by passing them to the
 * session's QuorApp and turning the outcome into JSON. AddPeerMethods registers the request
 * structs by name; a call's fields are then members of its struct, and Run decodes id texts and
 * secrets, calls the operation and encodes the answer. Operations that can fail go mostly through
 * CallOperation, which takes the call and a converter for its value; the peer lookups test the
 * Result themselves. Secrets are held in SecretBytes while they pass through.
 */
#include "quorappglue/glue/peer_methods.h"

#include "quorappglue/glue/method_skeleton.h"
#include "quorappglue/glue/view_records.h"
#include "quorapp/client_backend/rows/row_views.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/secret.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

namespace {

using client_backend::AccountRow;

// A level-2 secret as the front end relays it: strict standard base64 with padding. The
// decoded bytes go straight into a wiping buffer.
Result<util::SecretBytes> DecodeLevel2Secret(const std::string& text) {
  // Strict decoding refuses "AAA" (padding missing) and "AA-A" (URL alphabet) alike. The prefix
  // added here tells the front end which field was wrong.
  Result<Bytes> bytes = util::FromBase64Std(text);
  if (!bytes) return Failf("Failed to decode Level2Secret: %s", bytes.error().Text().c_str());
  util::SecretBytes secret(*bytes);
  // The plain decoded buffer still holds the secret and would be freed with it inside. The wipe
  // has to follow the construction above, which reads from it.
  util::Zero(*bytes);
  return secret;
}

// A peer record of a found account: its id, `username`, its newest key ring's id as the
// fingerprint; "keyRingId" stays empty.
Result<nlohmann::json> PeerOfAccount(const std::shared_ptr<AccountRow>& account,
                                     std::string username) {
  // The row names its own store through internals(), so it must come with a backend set. An
  // account without a key ring fails the whole call instead of giving a peer with an empty
  // fingerprint.
  auto key_ring = client_backend::StoreOf(account->internals()).LatestKeyRingRow(*account);
  if (!key_ring) return Fail(std::move(key_ring).error());
  // The mirror image of PeerData's record, which fills keyRingId and leaves username empty.
  view::Peer peer{.accountId = strFromId(account->Id),
                  .keyRingId = "",
                  .username = std::move(username),
                  .fingerprint = strFromId((*key_ring)->Id)};
  return nlohmann::json(view::ToJSON(peer));
}

}  // namespace

nlohmann::json ToJSON(const SetupLDAPAccountResponseArgs& r) {
  // level2Secret must already be base64 here: JSON text has to be UTF-8, which raw secret bytes
  // need not be.
  return nlohmann::json{{"password", r.password}, {"level2Secret", r.level2Secret}};
}

Result<nlohmann::json> KeyRingFingerprintArgs::Run(CallContext& ctx) {
  // The lookup gives a plain value, not a Result, so the operation adds no error of its own.
  return strFromId(GlueOf(ctx).app().KeyRingFingerprint());
}

// A store that cannot give the hash answers the empty text.
Result<nlohmann::json> VerificationHashArgs::Run(CallContext& ctx) {
  Result<Bytes> hash = GlueOf(ctx).app().VerificationHash();
  // The hash uses the strFromId64 form, not the strFromId form of ids; PeerVerificationHash reads
  // its ProvidedHash back with the matching idFromStr64.
  return hash ? strFromId64(*hash) : std::string();
}

Result<nlohmann::json> PeerDataArgs::Run(CallContext& ctx) {
  quorapp::QuorApp& app = GlueOf(ctx).app();
  view::Peer peer{.accountId = strFromId(app.AccountPubID()),
                  .keyRingId = strFromId(app.KeyRingPubID()),
                  .username = "",
                  .fingerprint = strFromId(app.KeyRingFingerprint())};
  return nlohmann::json(view::ToJSON(peer));
}

Result<nlohmann::json> LDAPedArgs::Run(CallContext& ctx) { return GlueOf(ctx).app().LDAPed(); }

Result<nlohmann::json> PeerVerificationHashArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        // A ProvidedHash with a bad character is no error here: it decodes to fewer bytes, and the
        // operation decides on those. A mismatch is the answer false, not a failed call.
        return app.PeerVerificationHash(PeerUsername, idFromStr(Fingerprint),
                                        idFromStr64(ProvidedHash));
      },
      [](bool same) -> nlohmann::json { return same; });
}

// PeerUsername is accepted and never used.
Result<nlohmann::json> VerifyPeerKeyRingArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        // Both ids arrive as text and go on as bytes; the method text is passed as received.
        return app.VerifyPeerKeyRing(idFromStr(PeerAccountID), idFromStr(PeerKeyRingID),
                                     VerificationMethod);
      },
      StateChanged);
}

Result<nlohmann::json> GetPeerArgs::Run(CallContext& ctx) {
  auto account = GlueOf(ctx).app().GetPeerAccountDataFromEmail(PeerUsername);
  if (!account) return Fail(std::move(account).error());
  // Answers the e-mail stored in the row, not the PeerUsername that was searched for.
  return PeerOfAccount(*account, (*account)->Email);
}

// The account's latest user name, or its e-mail address when it has none.
Result<nlohmann::json> GetPeerFromIDArgs::Run(CallContext& ctx) {
  auto account = GlueOf(ctx).app().GetAccountFromID(idFromStr(PeerID));
  if (!account) return Fail(std::move(account).error());
  return PeerOfAccount(*account, (*account)->GetUsername());
}

// Kept in the table for the front end; nothing to do beyond the session check.
Result<nlohmann::json> FetchPeerArgs::Run(CallContext&) { return StateChanged(); }
Result<nlohmann::json> GetPeerProfilesArgs::Run(CallContext&) { return EmptyString(); }

Result<nlohmann::json> FetchLDAPPublicKeyArgs::Run(CallContext& ctx) {
  // NullLiteral answers JSON null, whereas StateChanged, used by UntrustLDAPPublicKey, answers the
  // text "null". The two are different values to the front end.
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.FetchLDAPPublicKey(AccountIdentifierOf(Username, ServerURI), idFromStr(Fingerprint));
      },
      NullLiteral);
}

Result<nlohmann::json> UntrustLDAPPublicKeyArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.UntrustLDAPPublicKey(AccountIdentifierOf(Username, ServerURI));
      },
      StateChanged);
}

Result<nlohmann::json> LinkToLDAPArgs::Run(CallContext& ctx) {
  // Made before the operation runs; the lambda below refers to this local, so it has to be called
  // before Run returns.
  util::SecretBytes password = TakeSecret(LDAPPassword);
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.LinkToLDAP(password); }, StateChanged);
}

Result<nlohmann::json> LDAPBindResponseArgs::Run(CallContext& ctx) {
  auto secret = DecodeLevel2Secret(Level2Secret);
  // Wiped before the result is tested, so the text is cleared when decoding fails too. Moving this
  // below the test would leave a refused secret in the field.
  util::Zero(Level2Secret);
  if (!secret) return Fail(std::move(secret).error());
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.LDAPBindResponse(AccountIdentifierOf(Username, ServerURI), SecureExchangeToken, *secret);
      },
      StateChanged);
}

Result<nlohmann::json> LinkLDAPAccountArgs::Run(CallContext& ctx) {
  // The same steps as in LDAPBindResponse: decode, wipe the text, then test. Only the answer
  // differs, as this operation gives back a password.
  auto secret = DecodeLevel2Secret(Level2Secret);
  util::Zero(Level2Secret);
  if (!secret) return Fail(std::move(secret).error());
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.LinkLDAPAccount(AccountIdentifierOf(Username, ServerURI), SecureExchangeToken, *secret);
      },
      [](const util::SecretBytes& password) -> nlohmann::json {
        // The reply is JSON, so the password is copied out of its SecretBytes into ordinary text
        // here.
        return std::string(password.view());
      });
}

Result<nlohmann::json> SetupLDAPAccountArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx,
      [&](quorapp::QuorApp& app) {
        // TotpVerifier is handed over as the raw bytes of the text, with no base64 or id decoding.
        return app.SetupLDAPAccount(AccountIdentifierOf(Username, ServerURI), PhoneNumber, TotpVerifier);
      },
      [](const quorapp::LDAPAccountSetup& setup) -> nlohmann::json {
        // The password is copied as text, while the level-2 secret is encoded in the same standard
        // base64 that DecodeLevel2Secret accepts, so it can be sent back as a Level2Secret.
        return ToJSON(SetupLDAPAccountResponseArgs{
            .password = std::string(setup.Password.view()),
            .level2Secret = util::Base64Std(setup.Level2Secret.view())});
      });
}

Result<nlohmann::json> GetSetupLDAPLinkArgs::Run(CallContext& ctx) {
  // OrgID is the id text of the organisation; the link is answered exactly as the operation built
  // it.
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.GetSetupLDAPLink(idFromStr(OrgID)); },
      [](const std::string& link) -> nlohmann::json { return link; });
}

Result<nlohmann::json> GetDomainClaimLinkArgs::Run(CallContext& ctx) {
  return CallOperation(
      ctx, [&](quorapp::QuorApp& app) { return app.GetDomainClaimLink(idFromStr(OrgID)); },
      [](const std::string& link) -> nlohmann::json { return link; });
}

void AddPeerMethods(MethodTable& table) {
  // These strings are the names the front end calls by, so changing one breaks its callers even
  // though the code still compiles.
  table.Add<KeyRingFingerprintArgs>("KeyRingFingerprint");
  table.Add<VerificationHashArgs>("VerificationHash");
  table.Add<PeerDataArgs>("PeerData");
  table.Add<LDAPedArgs>("LDAPed");
  table.Add<PeerVerificationHashArgs>("PeerVerificationHash");
  table.Add<VerifyPeerKeyRingArgs>("VerifyPeerKeyRing");
  table.Add<GetPeerArgs>("GetPeer");
  table.Add<GetPeerFromIDArgs>("GetPeerFromID");
  table.Add<FetchPeerArgs>("FetchPeer");
  table.Add<GetPeerProfilesArgs>("GetPeerProfiles");
  table.Add<FetchLDAPPublicKeyArgs>("FetchLDAPPublicKey");
  table.Add<UntrustLDAPPublicKeyArgs>("UntrustLDAPPublicKey");
  table.Add<LinkToLDAPArgs>("LinkToLDAP");
  table.Add<LDAPBindResponseArgs>("LDAPBindResponse");
  table.Add<LinkLDAPAccountArgs>("LinkLDAPAccount");
  table.Add<SetupLDAPAccountArgs>("SetupLDAPAccount");
  table.Add<GetSetupLDAPLinkArgs>("GetSetupLDAPLink");
  table.Add<GetDomainClaimLinkArgs>("GetDomainClaimLink");
}

}  // namespace quor::glue
