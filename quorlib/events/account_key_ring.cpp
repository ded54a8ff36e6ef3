/*
 * Packs, parses and checks the key ring event of an account. verify first settles the chain
 * position against the account's latest key ring, then looks at the parent, the author and the key
 * fields. VerifyChainPosition alone would accept a successor of the latest key ring, but a later
 * rule in verify refuses a non-empty PrevHash, so only an event that starts the chain gets
 * through.
 */
#include "quorlib/events/account_key_ring.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::events {
namespace {

// Rule 1: the key ring must follow the account's latest key ring, or start the chain.
Result<void> VerifyChainPosition(const Event& event) {
  auto account = event.backend().FindAccountByHash(event.Header.ParentHash);
  if (!account) return Fail(account.error().Wrap("FindAccountByHash"));
  auto latest = (*account)->LatestKeyRing();
  if (latest) {
    Bytes latest_hash = (*latest)->GetHash();
    // An empty PrevHash ends up here as well once the account has a key ring with a hash, so a
    // second chain start is refused as not being at the end.
    if (latest_hash != event.Header.PrevHash) {
      quorlog::Logf("debug: PrevHash doesn't match: %s != %s", util::HexLower(latest_hash).c_str(),
                    util::HexLower(event.Header.PrevHash).c_str());
      return Fail(quorerr::ErrNotEndOfChain);
    }
    return Ok();
  }
  // Only "the account has no key ring yet" lets a key ring start the chain; a failure to
  // look must not let a second key ring in.
  if (!event.Header.PrevHash.empty() || !quorerr::IsNotFound(latest.error())) {
    return Fail(latest.error().Wrap("LatestKeyRing"));
  }
  return Ok();
}

}  // namespace

std::vector<Bytes> EventPartAccountKeyRing::auxiliaryAsByteArrays() const {
  return {Auxiliary.SigByPrev, Auxiliary.Keys};
}

Result<void> EventPartAccountKeyRing::deserializeAuxiliary(std::span<const BytesView> parts) {
  PartReader r(parts);
  Auxiliary.SigByPrev = r.ReadBytes();
  Auxiliary.Keys = r.ReadBytes();
  return r.Done();
}

std::string_view EventPartAccountKeyRing::eventType() const {
  return kinds::EventPartAccountKeyRing;
}

std::vector<Bytes> EventPartAccountKeyRing::partsAsByteArrays() const {
  return {PublicKey, SigPublicKey};
}

Result<void> EventPartAccountKeyRing::verify(const Event& event) const {
  QUOR_TRY(VerifyChainPosition(event));
  QUOR_TRY(event.backend().FindAccountByHash(event.Header.ParentHash));
  if (!event.Header.AuthorHash.empty()) return Fail("AuthorHash should be empty");
  if (PublicKey.empty()) return Fail("PublicKey shouldn't be empty");
  if (SigPublicKey.empty()) return Fail("SigPublicKey shouldn't be empty");
  // The chain check above has already turned away a stale PrevHash with ErrNotEndOfChain. One that
  // reaches this line matches the latest key ring, and is refused all the same.
  if (!event.Header.PrevHash.empty()) return Fail("SigByPrev verification not supporte yet");
  if (!Auxiliary.SigByPrev.empty()) return Fail("No signature expected in SigByPrev");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartAccountKeyRing(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartAccountKeyRing>(parts,
                                                [](EventPartAccountKeyRing& p, PartReader& r) {
                                                  // The parts carry no field names, so their order
                                                  // alone tells the keys apart. A swap would go
                                                  // unnoticed by verify, which only asks that both are
                                                  // non-empty.
                                                  p.PublicKey = r.ReadBytes();
                                                  p.SigPublicKey = r.ReadBytes();
                                                });
}

}  // namespace quor::events
