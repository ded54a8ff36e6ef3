// The at-time cache: which row was in force at a server time (an account's key ring, an
// account's member event in a channel or organisation, a channel's session key), from a
// newest-first list per key.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/quorerr/no_rows.h"

#include <charconv>
#include <iterator>
#include <limits>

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

// A key of its own kind: the kind's word, then the ids, each with its length in front so
// that no two id lists give one key.
std::string AtTimeKey(std::string_view kind, std::initializer_list<BytesView> ids) {
  size_t size = kind.size();
  for (BytesView id : ids) size += id.size() + 2 + std::numeric_limits<size_t>::digits10 + 1;
  std::string key;
  key.reserve(size);
  key += kind;
  for (BytesView id : ids) {
    char digits[std::numeric_limits<size_t>::digits10 + 1];
    auto end = std::to_chars(std::begin(digits), std::end(digits), id.size()).ptr;
    key += ' ';
    key.append(digits, end);
    key += ':';
    key += id;
  }
  return key;
}

}  // namespace

std::string keyRingAtTimeKey(BytesView account) { return AtTimeKey("ring", {account}); }

std::string memberAtTimeKey(BytesView account, BytesView channel) {
  return AtTimeKey("member", {account, channel});
}

std::string orgMemberAtTimeKey(BytesView account, BytesView org) {
  return AtTimeKey("orgmember", {account, org});
}

std::string sessionKeyAtTimeKey(BytesView channel) { return AtTimeKey("key", {channel}); }

Result<AtTimeList> ClientBackend::atTimeListFor(const RowFactory& factory, const std::string& key,
                                                std::string_view where, const ArgListMaker& args) {
  if (auto cached = atTimeCache_.Get(key)) return *cached;
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsSimple(factory, std::string(where), args()));
  auto fresh = std::make_shared<std::vector<AtTimeCacheData>>();
  fresh->reserve(rows.size());
  for (const auto& row : rows) {
    auto time = CreationTimeOf(*row);
    if (!time) return Failf("error: no GetCreationTime in %s", TypeNameOf(*row).c_str());
    fresh->push_back({*time, row->GetHash()});
  }
  AtTimeList list = std::move(fresh);
  atTimeCache_.Put(key, list);
  ++atTimeChanges_;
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
  std::string key;
  switch (kind) {
    case AtTimeKind::kKeyRing:
      key = keyRingAtTimeKey(a);
      break;
    case AtTimeKind::kMember:
      key = memberAtTimeKey(a, b);
      break;
    case AtTimeKind::kOrgMember:
      key = orgMemberAtTimeKey(a, b);
      break;
    case AtTimeKind::kSessionKey:
      key = sessionKeyAtTimeKey(a);
      break;
  }
  QUOR_TRY_ASSIGN(AtTimeList list, atTimeListFor(factory, key, where, args));
  if (batch) BatchLookups::KeepAtTimeList(*this, kind, a, b, list, before);
  return list;
}

Result<Bytes> ClientBackend::keptHashAtTime(const Row& asked, AtTimeKind kind, BytesView a,
                                            BytesView b, const RowFactory& factory,
                                            std::string_view where, uint64_t t,
                                            const ArgListMaker& args) {
  QUOR_TRY_ASSIGN(AtTimeList list, keptAtTimeList(kind, a, b, factory, where, args));
  if (auto hash = SearchAtTimeList(*list, t)) return *hash;
  return Fail(quorerr::ErrNoRows.WithText(Sprintf("No such event: %s %llu",
                                                  LowerHex(asked.GetHash()).c_str(),
                                                  static_cast<unsigned long long>(t))));
}

Result<Bytes> ClientBackend::cachedHashAtTime(const Row& asked, const RowFactory& factory,
                                              const std::string& key, std::string_view where,
                                              uint64_t t, const ArgListMaker& args) {
  QUOR_TRY_ASSIGN(AtTimeList list, atTimeListFor(factory, key, where, args));
  if (auto hash = SearchAtTimeList(*list, t)) return *hash;
  // Nothing in force at t: not found, so the event rules can judge it.
  return Fail(quorerr::ErrNoRows.WithText(Sprintf("No such event: %s %llu",
                                                  LowerHex(asked.GetHash()).c_str(),
                                                  static_cast<unsigned long long>(t))));
}

void ClientBackend::updateAtTimeCache(const Row& stored) {
  if (auto* k = rowAs<AccountKeyRingRow>(stored)) {
    atTimeCache_.Delete(keyRingAtTimeKey(k->Parent));
  } else if (auto* m = rowAs<ChannelMemberEventRow>(stored)) {
    atTimeCache_.Delete(memberAtTimeKey(m->Account, m->Parent));
  } else if (auto* o = rowAs<OrgMemberEventRow>(stored)) {
    atTimeCache_.Delete(orgMemberAtTimeKey(o->Account, o->Parent));
  } else if (auto* s = rowAs<ChannelSessionKeyRow>(stored)) {
    atTimeCache_.Delete(sessionKeyAtTimeKey(s->Parent));
  } else {
    return;
  }
  ++atTimeChanges_;
}

}  // namespace quor::client_backend
