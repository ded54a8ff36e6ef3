#pragma once

// The record views: how the event rules look at stored records. The store's rows implement
// them; the rules hold only these interfaces.
//
// "At time t" means: among the matching stored records, the most recent one whose server
// creation time is at or before t (ms since the epoch). Every lookup returns an error when
// nothing matches; that error must be, or wrap, quorerr::ErrNoRows, because the rules turn
// only "nothing matches" into a verdict such as "Not A Member" and pass every other failure
// (a read error of the store) on unchanged, so that the event can be tried again.
//
// Views are handed out as shared pointers and may be kept by the caller. Their operations
// may be called from any task.

#include "quorlib/events/categories.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quor::events {

class Account;
class AccountKeyRing;
class Org;
class OrgMemberEvent;
class Channel;
class ChannelMemberEvent;
class ChannelSessionKey;

template <class T>
using ViewResult = Result<std::shared_ptr<T>>;

// Every view: GetHash() (the record's event hash) and GetServerHint() (its server hint).
using Record = quorhints::GetHasherGetServerHinter;

// A messaging server. Its server hint is always empty.
class Server : public Record {};

class Account : public Record {
 public:
  // The account's key ring in force at t.
  virtual ViewResult<AccountKeyRing> AccountKeyRingAtTime(uint64_t t) const = 0;
  virtual ViewResult<Server> GetParent() const = 0;
  virtual std::string GetUsername() const = 0;
  // The account's newest key ring; ErrNoRows (or a wrap of it) when it has none.
  virtual ViewResult<AccountKeyRing> LatestKeyRing() const = 0;
};

class AccountKeyRing : public Record {
 public:
  // The account the key ring belongs to.
  virtual ViewResult<Account> GetParent() const = 0;
  // None when the key ring belongs to the device's own account, else an error naming the
  // key ring and the own account.
  virtual Result<void> IsMyKeyRing() const = 0;
  // Checks a detached signature over the canonical array of `signed_parts` with the key
  // ring's signing public key under EventSignatureContext; none when valid.
  virtual Result<void> VerifySignature(std::span<const Bytes> signed_parts,
                                       BytesView signature) const = 0;
};

class Org : public Record {
 public:
  // The creator's key ring.
  virtual ViewResult<AccountKeyRing> GetAuthorKeyRing() const = 0;
  virtual ViewResult<Server> GetParent() const = 0;
  // The newest member event of the organisation.
  virtual ViewResult<OrgMemberEvent> LastMemberEvent() const = 0;
  // The newest member event of any account at t.
  virtual ViewResult<OrgMemberEvent> LastOrgMemberEventAtTime(uint64_t t) const = 0;
  // That account's member event in force at t.
  virtual ViewResult<OrgMemberEvent> OrgMemberEventAtTime(const Account& account,
                                                          uint64_t t) const = 0;
};

class OrgMemberEvent : public Record {
 public:
  virtual ViewResult<Org> GetParent() const = 0;
  virtual Result<uint64_t> GetServerCreationTime() const = 0;
  // One letter: "o" owner, "a" admin, "m" member, "b" removed.
  virtual std::string GetState() const = 0;
};

class Channel : public Record {
 public:
  virtual ViewResult<ChannelMemberEvent> ChannelMemberEventAtTime(const Account& account,
                                                                  uint64_t t) const = 0;
  virtual ViewResult<AccountKeyRing> GetAuthorKeyRing() const = 0;
  virtual ViewResult<Org> GetParent() const = 0;
  // The newest member event of any account at t.
  virtual ViewResult<ChannelMemberEvent> LastChannelMemberEventAtTime(uint64_t t) const = 0;
  virtual ViewResult<ChannelMemberEvent> LastMemberEvent() const = 0;
  // Server time and hash of the channel's newest message of `category`; an error (ErrNoRows
  // or a wrap of it) when the category has no message yet.
  virtual Result<uint64_t> LastMessageCreationTime(MessageCategory category) const = 0;
  virtual Result<Bytes> LastMessageHash(MessageCategory category) const = 0;
  // Both of the above from one look-up, with LastMessageHash's errors; nullopt from a view
  // that answers them only one by one (the default).
  struct NewestMessage {
    Bytes hash;
    uint64_t creationTime = 0;
  };
  virtual std::optional<Result<NewestMessage>> LastMessage(MessageCategory /*category*/) const {
    return std::nullopt;
  }
  virtual ViewResult<ChannelSessionKey> LatestSessionKey() const = 0;
  virtual ViewResult<ChannelSessionKey> SessionKeyAtTime(uint64_t t) const = 0;
};

class ChannelMemberEvent : public Record {
 public:
  virtual ViewResult<Channel> GetParent() const = 0;
  virtual Result<uint64_t> GetServerCreationTime() const = 0;
  // "a" admin, "m" member, "b" removed.
  virtual std::string GetState() const = 0;
};

class ChannelSessionKey : public Record {
 public:
  virtual ViewResult<AccountKeyRing> GetAuthorKeyRing() const = 0;
  virtual ViewResult<Channel> GetParent() const = 0;
};

// Handed out by the store's own lookup by hash, not through Backend.
class ChannelRetentionPolicy : public Record {
 public:
  virtual ViewResult<Channel> GetParent() const = 0;
  virtual Result<uint64_t> GetServerCreationTime() const = 0;
};

class Message : public Record {
 public:
  // The author's account.
  virtual ViewResult<Account> GetAccount() const = 0;
  virtual ViewResult<ChannelSessionKey> GetParent() const = 0;
};

}  // namespace quor::events
