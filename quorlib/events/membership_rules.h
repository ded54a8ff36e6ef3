#pragma once

// Pieces shared by the rules of the organisation and channel kinds: telling "nothing
// matches" apart from a failure to look, finding an event's author account and a subject's
// account with the rule texts, the founder check of a first member event, and the texts
// that print member states.

#include "quorlib/events/event.h"
#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <string>

namespace quor::events {

// The record of a lookup, nullptr when nothing matches (the error is or wraps ErrNoRows),
// or the lookup's own error, unchanged, when it failed to look.
template <class T>
Result<std::shared_ptr<T>> FoundOrNull(ViewResult<T> lookup) {
  if (lookup) return std::move(*lookup);
  if (quorerr::IsNotFound(lookup.error())) return std::shared_ptr<T>();
  return Fail(std::move(lookup).error());
}

// The author's account of `event`: its key ring AuthorHash ("FindAccountKeyRingByHash
// failed: %s"), then the key ring's parent ("keyRing.GetParent failed: %s").
Result<std::shared_ptr<Account>> AuthorAccountOf(const Event& event);

// The account of the key ring `key_ring_hash`: the key ring ("FindAccountKeyRingByHash
// failed: %s"), then its parent, a failure wrapped as "<parent_step> failed: %s".
Result<std::shared_ptr<Account>> SubjectAccountOf(Backend& backend, BytesView key_ring_hash,
                                                  const char* parent_step);

// True when `key_ring_hash` is the key ring that created `record` (an organisation or a
// channel). An unknown creator key ring is not a match; another failure to look at it is
// returned as "GetAuthorKeyRing failed: %s".
template <class Record>
Result<bool> IsCreatorKeyRing(const Record& record, BytesView key_ring_hash) {
  auto creator = FoundOrNull(record.GetAuthorKeyRing());
  if (!creator) return Fail(creator.error().Wrap("GetAuthorKeyRing"));
  return *creator != nullptr && (*creator)->GetHash() == key_ring_hash;
}

// A byte string in the detailed debugging form of rule texts: []byte{0x6d, 0x6d}.
std::string DebugBytes(BytesView b);

// A stored organisation member event in the detailed debugging form of rule texts:
// &OrgMemberEvent{Hash:0x<hex>, State:[]byte{...}}.
std::string DebugOrgMemberEvent(const OrgMemberEvent& member);

// One byte as a character, for texts: itself below 0x80, else the UTF-8 form of U+0080 to
// U+00FF, so that a text never holds invalid UTF-8.
std::string ByteAsCharacter(unsigned char b);

}  // namespace quor::events
