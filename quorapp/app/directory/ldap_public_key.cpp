// FetchLDAPPublicKey and UntrustLDAPPublicKey: the DMA key ring a user's device trusts for
// its mail domain, fetched from the server and accepted only when it matches the
// fingerprint the front end got elsewhere; and the helpers the secure exchange reads it
// with.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/bucket.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

// Keeps one key ring per mail domain in a cache, filled by a fetch, emptied by an untrust and read
// by the key exchange. A fetch takes the domain from the username, asks the server for an event
// list, checks its shape and fingerprint, and only then caches the last ring. Every path derives
// the cache key through getDomain, so all users of one domain share an entry.
std::string TypeName(const events::Event& e) { return "*events." + std::string(e.EventType()); }

}  // namespace

// Splits at the first '@': "a@b@c" gives "b@c", and "user@" gives an empty domain, not an error.
Result<std::string> getDomain(const apptypes::AccountIdentifier& id) {
  const size_t at = id.Username.find('@');
  if (at == std::string::npos) return Fail("Account identifier is not an email");
  return id.Username.substr(at + 1);
}

Result<DMAKey> getDMAKeyAndFingerprint(const apptypes::AccountIdentifier& id, DMAKeyCache& cache) {
  Result<std::string> domain = getDomain(id);
  if (!domain) return Fail(Wrapped(domain.error(), "getDomain failed: "));
  std::optional<events::Event> ring = cache.Get(*domain);
  if (!ring) return Fail("DMA public key not found");
  const auto* part = ring->As<events::EventPartAccountKeyRing>();
  if (part == nullptr) return Fail("DMA public key not found");  // only key rings are cached
  return DMAKey{part->PublicKey, ring->Footer.Hash};
}

Result<events::Event> fetchLDAPPublicKeyOK(apptypes::HTTPResponse& reply, BytesView fingerprint) {
  Bytes body;
  // A reply without a body leaves the bytes empty and goes on to the parser.
  if (reply.Body) {
    if (auto read = util::ReadAll(*reply.Body, body); !read) {
      return Fail(Wrapped(read.error(), "error reading response body: "));
    }
  }
  // Read only: nothing is stored and no signature is checked.
  Result<events::EventBucket> bucket = events::UnmarshalEventBucket(body, nullptr);
  if (!bucket) return Fail(Wrapped(bucket.error(), "DeserializeEvent failed: "));
  if (bucket->size() < 2) {
    return Failf("Expected at least an account and a keyring, but got %d events",
                 static_cast<int>(bucket->size()));
  }
  if ((*bucket)[0].As<events::EventPartAccount>() == nullptr) {
    return Failf("Expected *events.EventPartAccount but got %s", TypeName((*bucket)[0]).c_str());
  }
  // Checking every later event guarantees that the last one, the one returned and cached, is a key
  // ring. An account followed by two rings yields the second ring.
  for (size_t i = 1; i < bucket->size(); ++i) {
    if ((*bucket)[i].As<events::EventPartAccountKeyRing>() == nullptr) {
      return Failf("Expected *events.EventPartAccountKeyRing but got %s",
                   TypeName((*bucket)[i]).c_str());
    }
  }
  const events::Event& last = bucket->back();
  // The sizes are compared first because sodium_memcmp reads fingerprint.size() bytes from both
  // buffers.
  if (last.Footer.Hash.size() != fingerprint.size() ||
      sodium_memcmp(last.Footer.Hash.data(), fingerprint.data(), fingerprint.size()) != 0) {
    return Fail("Wrong fingerprint");
  }
  // The footer hash arrives with the event, so matching it says nothing about the contents.
  // Recomputing it catches a ring whose key was altered under its old hash.
  if (!last.VerifyHash()) return Fail("Keyring doesn't match the provided fingerprint");
  return last;
}

Result<void> quorAppImpl::FetchLDAPPublicKey(const apptypes::AccountIdentifier& id,
                                             const Bytes& key_ring_fingerprint) {
  QUOR_TRY_ASSIGN(std::string domain, getDomain(id));
  const std::string uri = quorapphttp::ComputeAccountActionHTTPAddress(
      "fetch-ldap-public-key",
      {{"domain", {domain}}, {"fingerprint", {util::Base64Std(key_ring_fingerprint)}}});
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply,
                  transporter_->ForegroundTask({}, "GET", uri, std::nullopt));
  // Closes the body on every return below. Being declared after reply, it is destroyed first,
  // while its reference is still valid.
  struct Closer {
    apptypes::HTTPResponse& r;
    ~Closer() { CloseBody(r); }
  } closer{reply};
  if (reply.StatusCode == 400) return Fail(quorapphttp::ProcessError(reply));
  if (reply.StatusCode != 200) return Failf("not implemented %s", reply.String().c_str());
  QUOR_TRY_ASSIGN(events::Event ring, fetchLDAPPublicKeyOK(reply, key_ring_fingerprint));
  // Reached only after all checks, so a failed fetch keeps the domain's earlier entry.
  ldapPublicKeys_.Set(std::move(domain), std::move(ring));
  return {};
}

// Succeeds even when nothing is cached for the domain; only a username without '@' fails.
Result<void> quorAppImpl::UntrustLDAPPublicKey(const apptypes::AccountIdentifier& id) {
  QUOR_TRY_ASSIGN(std::string domain, getDomain(id));
  ldapPublicKeys_.Delete(domain);
  return {};
}

}  // namespace quor::quorapp
