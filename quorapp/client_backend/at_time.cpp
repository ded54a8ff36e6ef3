// The at-time cache: which row was in force at a server time (an account's key ring, an
// account's member event in a channel or organisation, a channel's session key), from a
// newest-first list per key.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/quorerr/no_rows.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

namespace quor::client_backend {
namespace {

// The server creation time of a row, for the row types that have one.
std::optional<uint64_t> CreationTimeOf(const Row& row) {
#define QUOR_CREATION_TIME_OF(T) \
  if (auto* r = dynamic_cast<const T*>(&row)) return r->Creation_time;
  QUOR_CREATION_TIME_OF(AccountKeyRingRow)
  QUOR_CREATION_TIME_OF(ChannelMemberEventRow)
  QUOR_CREATION_TIME_OF(OrgMemberEventRow)
  QUOR_CREATION_TIME_OF(ChannelSessionKeyRow)
  QUOR_CREATION_TIME_OF(ChannelRetentionPolicyRow)
  QUOR_CREATION_TIME_OF(AccountRow)
  QUOR_CREATION_TIME_OF(OrgRow)
  QUOR_CREATION_TIME_OF(OrgJoinRequestRow)
  QUOR_CREATION_TIME_OF(ChannelRow)
  QUOR_CREATION_TIME_OF(ChannelSessionKeyShareRow)
  QUOR_CREATION_TIME_OF(MessageRow)
  QUOR_CREATION_TIME_OF(PeerKeyRingVerificationRow)
#undef QUOR_CREATION_TIME_OF
  return std::nullopt;
}

}  // namespace

// A key of its own kind: the kind's word, then the ids, each with its length in front so
// that no two id lists give one key.
AtTimeKeyText::AtTimeKeyText(std::string_view kind, std::initializer_list<BytesView> ids) {
  constexpr size_t kDigits = std::numeric_limits<size_t>::digits10 + 1;
  size_t most = kind.size();
  for (BytesView id : ids) most += id.size() + 2 + kDigits;
  char* start = inline_;
  if (most > kInline) {
    long_.resize(most);
    start = long_.data();
  }
  char* at = start;
  auto put = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(kind);
  for (BytesView id : ids) {
    *at++ = ' ';
    at = std::to_chars(at, at + kDigits, id.size()).ptr;
    *at++ = ':';
    put(id);
  }
  size_ = static_cast<size_t>(at - start);
}

AtTimeKeyText keyRingAtTimeKey(BytesView account) { return {"ring", {account}}; }

AtTimeKeyText memberAtTimeKey(BytesView account, BytesView channel) {
  return {"member", {account, channel}};
}

AtTimeKeyText orgMemberAtTimeKey(BytesView account, BytesView org) {
  return {"orgmember", {account, org}};
}

AtTimeKeyText sessionKeyAtTimeKey(BytesView channel) { return {"key", {channel}}; }

Result<AtTimeList> ClientBackend::atTimeListFor(const RowFactory& factory, std::string_view key,
                                                std::string_view where, const ArgListMaker& args) {
  if (auto cached = atTimeCache_.Get(key)) return *cached;
  // The lock is not held while the read runs: a read may wait for the writing task
  // (TransactionManager::HoldReads), which forgets lists as it stores rows. So the list read
  // here is put only when no list was forgotten since the miss: a row stored meanwhile, or
  // undone by a write's close, may make it stale (naming a row that is not stored, or
  // lacking one that is); the next look-up reads again then.
  uint64_t missedAt = 0;
  {
    std::lock_guard lock(atTimeMu_);
    missedAt = atTimeForgets_;
  }
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsSimple(factory, std::string(where), args()));
  auto fresh = std::make_shared<std::vector<AtTimeCacheData>>();
  fresh->reserve(rows.size());
  for (const auto& row : rows) {
    auto time = CreationTimeOf(*row);
    if (!time) return Failf("error: no GetCreationTime in %s", TypeNameOf(*row).c_str());
    fresh->push_back({*time, row->GetHash()});
  }
  AtTimeList list = std::move(fresh);
  std::lock_guard lock(atTimeMu_);
  if (atTimeForgets_ == missedAt) {
    atTimeCache_.Put(std::string(key), list);
    ++atTimeChanges_;
  }
  return list;
}

Result<AtTimeList> ClientBackend::keptAtTimeList(AtTimeKind kind, BytesView a, BytesView b,
                                                 const RowFactory& factory,
                                                 std::string_view where,
                                                 const ArgListMaker& args) {
  const bool batch = BatchLookups::Live(*this);
  if (batch) {
    if (AtTimeList kept = BatchLookups::KeptAtTimeList(*this, kind, a, b)) return kept;
  }
  const uint64_t before = atTimeChanges_.load();
  // Each key lives until its list is read.
  auto read = [&](std::string_view key) { return atTimeListFor(factory, key, where, args); };
  Result<AtTimeList> got = [&]() -> Result<AtTimeList> {
    switch (kind) {
      case AtTimeKind::kKeyRing:
        return read(keyRingAtTimeKey(a));
      case AtTimeKind::kMember:
        return read(memberAtTimeKey(a, b));
      case AtTimeKind::kOrgMember:
        return read(orgMemberAtTimeKey(a, b));
      case AtTimeKind::kSessionKey:
        break;
    }
    return read(sessionKeyAtTimeKey(a));
  }();
  QUOR_TRY_ASSIGN(AtTimeList list, std::move(got));
  if (batch) BatchLookups::KeepAtTimeList(*this, kind, a, b, list, before);
  return list;
}

Result<AtTimeHit> ClientBackend::keptHashAtTime(const Row& asked, AtTimeKind kind, BytesView a,
                                                BytesView b, const RowFactory& factory,
                                                std::string_view where, uint64_t t,
                                                const ArgListMaker& args) {
  QUOR_TRY_ASSIGN(AtTimeList list, keptAtTimeList(kind, a, b, factory, where, args));
  if (const Bytes* hash = SearchAtTimeList(*list, t)) return AtTimeHit{std::move(list), hash};
  return Fail(quorerr::ErrNoRows.WithText(Sprintf("No such event: %s %llu",
                                                  LowerHex(asked.GetHash()).c_str(),
                                                  static_cast<unsigned long long>(t))));
}

Result<AtTimeHit> ClientBackend::cachedHashAtTime(const Row& asked, const RowFactory& factory,
                                                  std::string_view key, std::string_view where,
                                                  uint64_t t, const ArgListMaker& args) {
  QUOR_TRY_ASSIGN(AtTimeList list, atTimeListFor(factory, key, where, args));
  if (const Bytes* hash = SearchAtTimeList(*list, t)) return AtTimeHit{std::move(list), hash};
  // Nothing in force at t: not found, so the event rules can judge it.
  return Fail(quorerr::ErrNoRows.WithText(Sprintf("No such event: %s %llu",
                                                  LowerHex(asked.GetHash()).c_str(),
                                                  static_cast<unsigned long long>(t))));
}

void ClientBackend::updateAtTimeCache(const Row& stored) {
  if (auto* k = rowAs<AccountKeyRingRow>(stored)) {
    forgetAtTimeList(keyRingAtTimeKey(k->Parent));
  } else if (auto* m = rowAs<ChannelMemberEventRow>(stored)) {
    forgetAtTimeList(memberAtTimeKey(m->Account, m->Parent));
  } else if (auto* o = rowAs<OrgMemberEventRow>(stored)) {
    forgetAtTimeList(orgMemberAtTimeKey(o->Account, o->Parent));
  } else if (auto* s = rowAs<ChannelSessionKeyRow>(stored)) {
    forgetAtTimeList(sessionKeyAtTimeKey(s->Parent));
  }
}

void ClientBackend::forgetAtTimeList(std::string_view key) {
  std::lock_guard lock(atTimeMu_);
  atTimeCache_.Delete(key);
  ++atTimeForgets_;
  ++atTimeChanges_;
}

void ClientBackend::forgetAtTimeLists() {
  std::lock_guard lock(atTimeMu_);
  atTimeCache_.Purge();
  ++atTimeForgets_;
  ++atTimeChanges_;
}

}  // namespace quor::client_backend
