// Lookups of stored rows by hash, and by relation.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorlib/quorerr/no_rows.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace quor::client_backend {
namespace {

// Reads the row of type T with id `hash` through getFromTable; `row` is the empty template
// (with what its table name needs set).
template <class T>
Result<std::shared_ptr<T>> FindRow(ClientBackend& b, std::shared_ptr<T> row, BytesView hash) {
  auto found = BackendInternals(b).getFromTable(std::move(row), hash);
  if (!found) return Fail(found.error().Wrap("getFromTable"));
  return std::dynamic_pointer_cast<T>(std::move(*found));
}

// The answers of a batch's lookups on this thread (BatchLookups): a few rows by type and
// hash, the oldest replaced first, kept while the store's row cache has not changed since
// `changes`.
struct LookupMemo {
  struct Entry {
    const std::type_info* type = nullptr;
    Bytes hash;
    std::shared_ptr<void> row;  // the answer as its own type
  };
  static constexpr size_t kEntries = 32;
  // Each entry's type and the first bytes of its hash in one word, 0 for an empty entry:
  // a lookup scans these and compares whole hashes only where the word matches.
  static uint64_t TagOf(const std::type_info& type, BytesView hash) {
    uint64_t head = 0;
    if (hash.size() >= sizeof head) {
      std::memcpy(&head, hash.data(), sizeof head);
    } else if (!hash.empty()) {
      std::memcpy(&head, hash.data(), hash.size());
    }
    return (reinterpret_cast<uintptr_t>(&type) * 0x9e3779b97f4a7c15u ^ head ^ hash.size()) | 1;
  }

  // The newest message of a channel and category, with its newest-child key; kept while
  // the newest-child cache's count of changes is `childChanges` as well.
  struct Newest {
    Bytes channel;
    uint16_t category = 0;
    std::string key;
    std::shared_ptr<MessageRow> row;
  };
  static constexpr size_t kNewest = 8;
  // An at-time list by kind and ids; kept while the at-time cache's count of changes is
  // `atTimeChanges`.
  struct AtTime {
    AtTimeKind kind = AtTimeKind::kKeyRing;
    Bytes a, b;
    AtTimeList list;
  };
  static constexpr size_t kAtTimes = 16;

  ClientBackend* store = nullptr;  // the store of the outermost live scope, or null
  uint64_t changes = 0;
  std::array<uint64_t, kEntries> tags{};
  std::array<Entry, kEntries> entries;
  size_t next = 0;
  uint64_t childChanges = 0;
  std::array<Newest, kNewest> newest;
  size_t nextNewest = 0;
  uint64_t atTimeChanges = 0;
  std::array<AtTime, kAtTimes> atTimes;
  size_t nextAtTime = 0;

  void Clear() {
    tags.fill(0);
    for (Entry& e : entries) {
      e.type = nullptr;
      e.row.reset();
    }
    next = 0;
    ClearNewest();
  }
  void ClearNewest() {
    for (Newest& e : newest) e.row.reset();
    nextNewest = 0;
  }
  void ClearAtTimes() {
    for (AtTime& e : atTimes) e.list.reset();
    nextAtTime = 0;
  }
  void SettleAtTimes(uint64_t changes) {
    if (changes == atTimeChanges) return;
    ClearAtTimes();
    atTimeChanges = changes;
  }
  AtTime* FindAtTime(AtTimeKind kind, BytesView a, BytesView b) {
    for (AtTime& e : atTimes) {
      if (e.list && e.kind == kind && e.a == a && e.b == b) return &e;
    }
    return nullptr;
  }
  // Forgets what was kept at other counts than (`rows`, `children`) and takes them on.
  void Settle(uint64_t rows, uint64_t children) {
    if (rows != changes) {
      Clear();
      changes = rows;
    }
    if (children != childChanges) {
      ClearNewest();
      childChanges = children;
    }
  }
  Newest* FindNewest(BytesView channel, uint16_t category) {
    for (Newest& e : newest) {
      if (e.row && e.category == category && e.channel == channel) return &e;
    }
    return nullptr;
  }
};
// This thread's memo, made by the first scope on the thread and freed when the thread ends.
// The hot paths read it through a plain pointer, which costs no initialisation check.
thread_local LookupMemo* threadMemo = nullptr;
struct MemoOwner {
  std::unique_ptr<LookupMemo> memo;
  ~MemoOwner() { threadMemo = nullptr; }
};
thread_local MemoOwner memoOwner;

// The memo of a live scope of `store` on this thread, or null.
LookupMemo* liveMemo(const ClientBackend& store) {
  LookupMemo* m = threadMemo;
  return m != nullptr && m->store == &store ? m : nullptr;
}

// The event rows whose lookups a batch keeps: never changed once stored.
template <class T>
constexpr bool kBatchKept =
    std::is_same_v<T, ServerRow> || std::is_same_v<T, AccountRow> ||
    std::is_same_v<T, AccountKeyRingRow> || std::is_same_v<T, OrgRow> ||
    std::is_same_v<T, OrgMemberEventRow> || std::is_same_v<T, ChannelRow> ||
    std::is_same_v<T, ChannelMemberEventRow> || std::is_same_v<T, ChannelSessionKeyRow>;

// A row of the account database: its row cache key is its hash alone, so a cached row is
// found without making the empty template first; anything else takes getFromTable's way.
template <class T>
Result<std::shared_ptr<T>> FindRowUnkept(ClientBackend& b, BytesView hash) {
  static const bool keyedByHash = std::make_shared<T>()->rowChannel() == nullptr;
  if (keyedByHash) {
    if (auto cached = BackendInternals(b).rowCache().Get(hash)) {
      T* hit = rowAs<T>(**cached);
      if (hit != nullptr && hit->internals().backend == &b)
        return std::shared_ptr<T>(std::move(*cached), hit);
    }
  }
  return FindRow(b, std::make_shared<T>(), hash);
}

template <class T>
Result<std::shared_ptr<T>> FindRow(ClientBackend& b, BytesView hash) {
  if constexpr (kBatchKept<T>) {
    if (liveMemo(b) != nullptr) {
      if (auto kept = BatchLookups::Kept(b, typeid(T), hash))
        return std::static_pointer_cast<T>(std::move(kept));
      const uint64_t before = BackendInternals(b).rowCacheChanges();
      auto found = FindRowUnkept<T>(b, hash);
      if (found) BatchLookups::Keep(b, typeid(T), hash, *found, before);
      return found;
    }
  }
  return FindRowUnkept<T>(b, hash);
}

// A count other than one, as a lookup failure; a count of 0 is "not found".
Error CountError(const char* format, size_t n) {
  std::string text = Sprintf(format, static_cast<int>(n));
  return n == 0 ? quorerr::ErrNoRows.WithText(std::move(text)) : Error::New(std::move(text));
}

}  // namespace

BatchLookups::BatchLookups(ClientBackend& store) {
  if (threadMemo == nullptr) {
    memoOwner.memo = std::make_unique<LookupMemo>();
    threadMemo = memoOwner.memo.get();
  }
  LookupMemo& memo = *threadMemo;
  outermost_ = memo.store == nullptr;
  if (!outermost_) return;
  memo.store = &store;
  memo.changes = BackendInternals(store).rowCacheChanges();
  memo.childChanges = BackendInternals(store).newestChildren().changes();
  memo.atTimeChanges = BackendInternals(store).atTimeChanges();
}

BatchLookups::~BatchLookups() {
  if (!outermost_ || threadMemo == nullptr) return;
  LookupMemo& memo = *threadMemo;
  memo.Clear();
  memo.ClearAtTimes();
  memo.store = nullptr;
}

bool BatchLookups::Live(const ClientBackend& store) { return liveMemo(store) != nullptr; }

std::shared_ptr<void> BatchLookups::Kept(ClientBackend& store, const std::type_info& kind,
                                         BytesView hash) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr) return nullptr;
  LookupMemo& memo = *live;
  const uint64_t now = BackendInternals(store).rowCacheChanges();
  if (now != memo.changes) {
    memo.Clear();
    memo.changes = now;
    return nullptr;
  }
  const uint64_t tag = LookupMemo::TagOf(kind, hash);
  for (size_t i = 0; i < LookupMemo::kEntries; ++i) {
    if (memo.tags[i] != tag) continue;
    const LookupMemo::Entry& e = memo.entries[i];
    if (e.type == &kind && e.hash == hash) return e.row;
  }
  return nullptr;
}

void BatchLookups::Keep(ClientBackend& store, const std::type_info& kind, BytesView hash,
                        std::shared_ptr<void> answer, uint64_t before) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr || !answer) return;
  LookupMemo& memo = *live;
  if (before != memo.changes) {
    memo.Clear();
    memo.changes = before;
  }
  memo.tags[memo.next] = LookupMemo::TagOf(kind, hash);
  LookupMemo::Entry& e = memo.entries[memo.next];
  memo.next = (memo.next + 1) % LookupMemo::kEntries;
  e.type = &kind;
  e.hash.assign(hash);
  e.row = std::move(answer);
}

std::shared_ptr<MessageRow> BatchLookups::KeptNewestMessage(ClientBackend& store,
                                                            BytesView channel, uint16_t category) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr) return nullptr;
  LookupMemo& memo = *live;
  BackendInternals internals(store);
  memo.Settle(internals.rowCacheChanges(), internals.newestChildren().changes());
  const LookupMemo::Newest* kept = memo.FindNewest(channel, category);
  return kept != nullptr ? kept->row : nullptr;
}

void BatchLookups::KeepNewestMessage(ClientBackend& store, BytesView channel, uint16_t category,
                                     std::string key, std::shared_ptr<MessageRow> newest,
                                     uint64_t rowsBefore, uint64_t childrenBefore) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr || !newest) return;
  LookupMemo& memo = *live;
  memo.Settle(rowsBefore, childrenBefore);
  LookupMemo::Newest* e = memo.FindNewest(channel, category);
  if (e == nullptr) {
    e = &memo.newest[memo.nextNewest];
    memo.nextNewest = (memo.nextNewest + 1) % LookupMemo::kNewest;
  }
  e->channel.assign(channel);
  e->category = category;
  e->key = std::move(key);
  e->row = std::move(newest);
}

NewestChildCache::SetOutcome BatchLookups::EnterNewestMessage(
    ClientBackend& store, NewestChildCache& children, const std::shared_ptr<MessageRow>& message) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr) return children.set(*message);
  LookupMemo& memo = *live;
  const uint64_t before = children.changes();
  const bool current =
      before == memo.childChanges && BackendInternals(store).rowCacheChanges() == memo.changes;
  LookupMemo::Newest* kept = current ? memo.FindNewest(message->Channel, message->Category) : nullptr;
  auto outcome = kept != nullptr
                     ? children.setKeyed(kept->key, message->Creation_time, message->Id)
                     : children.set(*message);
  if (!current) return outcome;  // the next look at the kept answers forgets them
  if (outcome.dropped) {
    // The dropped entry may have been a kept one.
    memo.ClearNewest();
  } else if (outcome.entered && kept != nullptr) {
    kept->row = message;
  }
  memo.childChanges = children.changes();
  return outcome;
}

AtTimeList BatchLookups::KeptAtTimeList(ClientBackend& store, AtTimeKind kind, BytesView a,
                                        BytesView b) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr) return nullptr;
  LookupMemo& memo = *live;
  memo.SettleAtTimes(BackendInternals(store).atTimeChanges());
  const LookupMemo::AtTime* kept = memo.FindAtTime(kind, a, b);
  return kept != nullptr ? kept->list : nullptr;
}

void BatchLookups::KeepAtTimeList(ClientBackend& store, AtTimeKind kind, BytesView a,
                                  BytesView b, AtTimeList list, uint64_t before) {
  LookupMemo* live = liveMemo(store);
  if (live == nullptr || !list) return;
  LookupMemo& memo = *live;
  memo.SettleAtTimes(before);
  LookupMemo::AtTime* e = memo.FindAtTime(kind, a, b);
  if (e == nullptr) {
    e = &memo.atTimes[memo.nextAtTime];
    memo.nextAtTime = (memo.nextAtTime + 1) % LookupMemo::kAtTimes;
  }
  e->kind = kind;
  e->a.assign(a);
  e->b.assign(b);
  e->list = std::move(list);
}

Result<std::shared_ptr<AccountRow>> ClientBackend::FindAccountRowByHash(BytesView hash) {
  return FindRow<AccountRow>(*this, hash);
}
Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::FindAccountKeyRingRowByHash(
    BytesView hash) {
  return FindRow<AccountKeyRingRow>(*this, hash);
}
Result<std::shared_ptr<ServerRow>> ClientBackend::FindServerRowByHash(BytesView hash) {
  return FindRow<ServerRow>(*this, hash);
}
Result<std::shared_ptr<OrgRow>> ClientBackend::FindOrgRowByHash(BytesView hash) {
  return FindRow<OrgRow>(*this, hash);
}
Result<std::shared_ptr<OrgMemberEventRow>> ClientBackend::FindOrgMemberEventRowByHash(
    BytesView hash) {
  return FindRow<OrgMemberEventRow>(*this, hash);
}
Result<std::shared_ptr<ChannelRow>> ClientBackend::FindChannelRowByHash(BytesView hash) {
  return FindRow<ChannelRow>(*this, hash);
}
Result<std::shared_ptr<ChannelMemberEventRow>> ClientBackend::FindChannelMemberEventRowByHash(
    BytesView hash) {
  return FindRow<ChannelMemberEventRow>(*this, hash);
}
Result<std::shared_ptr<ChannelSessionKeyRow>> ClientBackend::FindChannelSessionKeyRowByHash(
    BytesView hash) {
  return FindRow<ChannelSessionKeyRow>(*this, hash);
}
Result<std::shared_ptr<ChannelRetentionPolicyRow>>
ClientBackend::FindChannelRetentionPolicyRowByHash(BytesView hash) {
  return FindRow<ChannelRetentionPolicyRow>(*this, hash);
}
Result<std::shared_ptr<MessageRow>> ClientBackend::FindMessageRowByHash(BytesView hash,
                                                                        BytesView channel) {
  auto row = std::make_shared<MessageRow>();
  row->Channel = Bytes(channel);
  row->internals().backend = this;
  return FindRow(*this, std::move(row), hash);
}
Result<std::shared_ptr<AttachmentRow>> ClientBackend::FindAttachmentRowByHash(
    BytesView attachment_id) {
  return FindRow<AttachmentRow>(*this, attachment_id);
}
Result<std::shared_ptr<ProfileRow>> ClientBackend::FindProfileRowByHash(BytesView hash) {
  return FindRow<ProfileRow>(*this, hash);
}

Result<std::shared_ptr<AccountRow>> ClientBackend::FindAccountRowByAccountKeyRingHash(
    BytesView keyring) {
  QUOR_TRY_ASSIGN(auto ring, FindAccountKeyRingRowByHash(keyring));
  return FindAccountRowByHash(ring->Parent);
}

Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::FindAccountKeyRingRowByAccountHash(
    BytesView account) {
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsAs<AccountKeyRingRow>(
                                 "where parent = ? order by creation_time desc limit 1",
                                 {OwnedArg::Blob(account)}));
  if (rows.size() != 1) return Fail(CountError("Expecting 1 keyring, got %d", rows.size()));
  return rows.front();
}

Result<std::shared_ptr<ChannelSessionKeyShareRow>> ClientBackend::FindSessionKeyShare(
    BytesView session_key, BytesView recipient_keyring) {
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsAs<ChannelSessionKeyShareRow>(
                                 "where parent = ? and recipient_keyring = ?",
                                 {OwnedArg::Blob(session_key), OwnedArg::Blob(recipient_keyring)}));
  if (rows.size() != 1) {
    return Fail(CountError("Expecting 1 session key share, got %d", rows.size()));
  }
  return rows.front();
}

}  // namespace quor::client_backend
