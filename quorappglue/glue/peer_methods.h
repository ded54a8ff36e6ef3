/*
 * Declares one request struct per method: the members are the call's parameters, Fields() ties
 * each member to its JSON name, and Run answers the call from the filled members. A default stays
 * in place when the request leaves a parameter out, so Run may see empty texts and zeros.
 * SessionID is part of each request and picks the session; an unknown one is refused before the
 * application is called. AddPeerMethods has to be called on a table before it can serve these
 * structs.
 */
#pragma once

// The methods of key rings and their verification, peer records and the directory link:
// the own fingerprint and verification hash, a peer's hash check and verification, peers
// by name and by id, the directory-management key of a mail domain, the answers of a
// directory-management device to a bind request, and the console links.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <string>

namespace quor::glue {

// The answer of "SetupLDAPAccount": the generated password unchanged and the new account's
// level-2 secret in standard base64 with padding.
struct SetupLDAPAccountResponseArgs {
  // Ordinary text, copied out of the operation's SecretBytes for the reply.
  std::string password;
  std::string level2Secret;
};
// Writes the two members under the keys "password" and "level2Secret", with no encoding of its
// own.
nlohmann::json ToJSON(const SetupLDAPAccountResponseArgs& r);

// "KeyRingFingerprint"
struct KeyRingFingerprintArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = KeyRingFingerprintArgs;
    // The string is the JSON key and the member pointer its target, so renaming the member alone
    // would leave the protocol as it is, while changing the string would not.
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "VerificationHash"
struct VerificationHashArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = VerificationHashArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  // Does not report a failed hash as an error, so a caller has to test the answer for the empty
  // text.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "PeerData"
struct PeerDataArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = PeerDataArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  // Answers with the own account id, key ring id and fingerprint, all encoded as id texts.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "LDAPed"
struct LDAPedArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = LDAPedArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  // Answers a JSON boolean taken straight from the application.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "PeerVerificationHash"
struct PeerVerificationHashArgs {
  int64_t SessionID = 0;
  std::string PeerUsername;
  // Id text, decoded with idFromStr before the operation sees it.
  std::string Fingerprint;
  // The hash in the form "VerificationHash" answers, which is a different encoding from that of
  // Fingerprint.
  std::string ProvidedHash;

  static auto Fields() {
    using S = PeerVerificationHashArgs;
    // std::array deduces one element type from all its entries, so Field has to give the same type
    // for the int64_t and the std::string members.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerUsername>("PeerUsername"),
                      Field<&S::Fingerprint>("Fingerprint"),
                      Field<&S::ProvidedHash>("ProvidedHash")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "VerifyPeerKeyRing"
struct VerifyPeerKeyRingArgs {
  int64_t SessionID = 0;
  std::string PeerUsername;
  std::string PeerAccountID;
  // Id text of the key ring to be marked as verified; it is decoded together with PeerAccountID.
  std::string PeerKeyRingID;
  // Free text as far as this layer goes: it is neither parsed nor checked here, for example "in
  // person".
  std::string VerificationMethod;

  static auto Fields() {
    using S = VerifyPeerKeyRingArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerUsername>("PeerUsername"),
                      Field<&S::PeerAccountID>("PeerAccountID"),
                      Field<&S::PeerKeyRingID>("PeerKeyRingID"),
                      Field<&S::VerificationMethod>("VerificationMethod")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetPeer"
struct GetPeerArgs {
  int64_t SessionID = 0;
  // The name to look up, passed to the application as it stands; a name without an account fails
  // with the lookup's own error.
  std::string PeerUsername;

  static auto Fields() {
    using S = GetPeerArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerUsername>("PeerUsername")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetPeerFromID"
struct GetPeerFromIDArgs {
  int64_t SessionID = 0;
  // Account id text. It is decoded before the lookup, and an id without an account gives the
  // lookup's error.
  std::string PeerID;

  static auto Fields() {
    using S = GetPeerFromIDArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerID>("PeerID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "FetchPeer"
struct FetchPeerArgs {
  int64_t SessionID = 0;
  std::string PeerUsername;

  static auto Fields() {
    using S = FetchPeerArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerUsername>("PeerUsername")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetPeerProfiles"
struct GetPeerProfilesArgs {
  int64_t SessionID = 0;
  std::string Item;
  int64_t Since = 0;

  static auto Fields() {
    using S = GetPeerProfilesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Item>("Item"),
                      Field<&S::Since>("Since")};
  }
  // Answers the empty text whatever Item and Since hold.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "FetchLDAPPublicKey"
struct FetchLDAPPublicKeyArgs {
  int64_t SessionID = 0;
  std::string Username;
  // Joined with Username into one account identifier; neither part is checked at this layer.
  std::string ServerURI;
  // Id text of the expected key's fingerprint, handed to the operation as bytes.
  std::string Fingerprint;

  static auto Fields() {
    using S = FetchLDAPPublicKeyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::Fingerprint>("Fingerprint")};
  }
  // Success is answered as JSON null, not as the text "null" that "UntrustLDAPPublicKey" gives.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "UntrustLDAPPublicKey"
struct UntrustLDAPPublicKeyArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;

  static auto Fields() {
    using S = UntrustLDAPPublicKeyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "LinkToLDAP"
struct LinkToLDAPArgs {
  int64_t SessionID = 0;
  // Plain text from the request; Run turns it into SecretBytes before calling the operation.
  std::string LDAPPassword;

  static auto Fields() {
    using S = LinkToLDAPArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::LDAPPassword>("LDAPPassword")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "LDAPBindResponse"
struct LDAPBindResponseArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string SecureExchangeToken;
  // Standard base64 with padding. Run wipes this text after decoding, whether or not that
  // succeeded, so a filled struct serves for one call only.
  std::string Level2Secret;

  static auto Fields() {
    using S = LDAPBindResponseArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::SecureExchangeToken>("SecureExchangeToken"),
                      Field<&S::Level2Secret>("Level2Secret")};
  }
  // Not const, because Run clears Level2Secret in place.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "LinkLDAPAccount"
struct LinkLDAPAccountArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string SecureExchangeToken;
  // Takes the same form as in "LDAPBindResponse" and is likewise wiped by Run.
  std::string Level2Secret;

  static auto Fields() {
    using S = LinkLDAPAccountArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::SecureExchangeToken>("SecureExchangeToken"),
                      Field<&S::Level2Secret>("Level2Secret")};
  }
  // Answers the password the operation returns, as a JSON string.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetupLDAPAccount"
struct SetupLDAPAccountArgs {
  int64_t SessionID = 0;
  std::string Username;
  std::string ServerURI;
  std::string PhoneNumber;
  // Sent on byte for byte, without decoding.
  std::string TotpVerifier;

  static auto Fields() {
    using S = SetupLDAPAccountArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Username>("Username"),
                      Field<&S::ServerURI>("ServerURI"),
                      Field<&S::PhoneNumber>("PhoneNumber"),
                      Field<&S::TotpVerifier>("TotpVerifier")};
  }
  // The answer is a SetupLDAPAccountResponseArgs object, the one reply here with a struct of its
  // own in this header.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetSetupLDAPLink": the link as the operation gives it, its area already appended.
struct GetSetupLDAPLinkArgs {
  int64_t SessionID = 0;
  // Organisation id text, decoded with idFromStr.
  std::string OrgID;

  static auto Fields() {
    using S = GetSetupLDAPLinkArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetDomainClaimLink": the link as the operation gives it, its area already appended.
struct GetDomainClaimLinkArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = GetDomainClaimLinkArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  // Answers a plain JSON string; an error of the operation is passed on unchanged.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddPeerMethods(MethodTable& table);

}  // namespace quor::glue
