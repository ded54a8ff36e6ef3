#pragma once

// The maps behind TestBackend and its views. Internal to the test backend.

#include "quorlib/events/categories.h"
#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/testbackend.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::testing {

// One stored record; which fields mean something depends on its table.
struct TestRecord {
  Bytes hash;
  Bytes parent;          // server, account, org, channel or session key
  Bytes author;          // author key ring (orgs, channels, session keys)
  Bytes member;          // the member's account (member events); author account (messages)
  Bytes channel;         // messages
  std::string state;     // member events
  std::string username;  // accounts
  Bytes sig_public_key;  // key rings
  events::MessageCategory category = 0;  // messages
  uint64_t time = 0;                     // server creation time
  Bytes hint;                            // server hint; empty for records added by hand
};

// Records of one kind in the order they were added, with an index by hash.
class TestTable {
 public:
  // Adds `r`, replacing a record with the same hash in place.
  void Add(TestRecord r);
  const TestRecord* Find(BytesView hash) const;
  // The last added record for which `match` holds.
  const TestRecord* Last(const std::function<bool(const TestRecord&)>& match) const;

  // Where the table stands now.
  TestBackend::TableMark Mark() const { return {rows_.size(), replaced_.size()}; }
  // Puts back the records replaced since `mark` and drops those added since.
  void Rewind(const TestBackend::TableMark& mark);

 private:
  std::vector<TestRecord> rows_;
  std::unordered_map<Bytes, size_t> index_;
  // The previous value of each record replaced in place, with its row, oldest first.
  std::vector<std::pair<size_t, TestRecord>> replaced_;
};

// The records and the events added through AddEvent: what a Checkpoint marks.
struct TestBackend::Tables {
  TestTable servers, accounts, key_rings, orgs, org_members, channels, channel_members,
      session_keys, messages;
  std::vector<events::Event> events;           // AddEvent's events, unbound, in order
  std::unordered_map<Bytes, size_t> event_at;  // event hash -> index in `events`

  // The tables in the order of Checkpoint::tables.
  static constexpr std::array<TestTable Tables::*, 9> kTables = {
      &Tables::servers,  &Tables::accounts,        &Tables::key_rings,
      &Tables::orgs,     &Tables::org_members,     &Tables::channels,
      &Tables::channel_members, &Tables::session_keys, &Tables::messages};
};

struct TestBackend::State : TestBackend::Tables {
  std::mutex mu;                                       // guards everything here and in Tables
  std::optional<Error> lookup_failure;                 // every lookup
  std::unordered_map<std::string, Error> op_failures;  // lookups by operation name
  bool is_server = false;
};

using TestState = TestBackend::State;

// What a view looks through: the shared records, and the account whose key rings answer
// IsMyKeyRing (that of the backend the view came from).
struct TestScope {
  std::shared_ptr<TestState> state;
  Bytes own_account;
};

// The failure the lookup `op` returns while one is set (state locked by the caller).
inline std::optional<Error> InjectedFailure(const TestState& s, const char* op) {
  if (s.lookup_failure) return s.lookup_failure;
  auto it = s.op_failures.find(op);
  if (it != s.op_failures.end()) return it->second;
  return std::nullopt;
}

// Views over records of `state`. Each copies its record and locks the state for lookups.
std::shared_ptr<events::Server> MakeServerView(const TestScope& s, TestRecord r);
std::shared_ptr<events::Account> MakeAccountView(const TestScope& s, TestRecord r);
std::shared_ptr<events::AccountKeyRing> MakeKeyRingView(const TestScope& s, TestRecord r);
std::shared_ptr<events::Org> MakeOrgView(const TestScope& s, TestRecord r);
std::shared_ptr<events::OrgMemberEvent> MakeOrgMemberView(const TestScope& s, TestRecord r);
std::shared_ptr<events::Channel> MakeChannelView(const TestScope& s, TestRecord r);
std::shared_ptr<events::ChannelMemberEvent> MakeChannelMemberView(const TestScope& s, TestRecord r);
std::shared_ptr<events::ChannelSessionKey> MakeSessionKeyView(const TestScope& s, TestRecord r);
std::shared_ptr<events::Message> MakeMessageView(const TestScope& s, TestRecord r);

// The lookup `op`: looks `hash` up in `table` of the scope's records under their lock and
// wraps the record with `make`; ErrNoRows when absent, the injected failure of `op` when
// one is set.
template <class View, class Make>
events::ViewResult<View> LookupView(const char* op, const TestScope& scope,
                                    TestTable TestBackend::Tables::*table, BytesView hash,
                                    Make make) {
  TestState& st = *scope.state;
  std::optional<TestRecord> rec;
  {
    std::lock_guard lock(st.mu);
    if (auto f = InjectedFailure(st, op)) return Fail(*f);
    if (const TestRecord* r = (st.*table).Find(hash)) rec = *r;
  }
  if (!rec) return Fail(quorerr::ErrNoRows);
  return make(scope, std::move(*rec));
}

}  // namespace quor::testing
