/*
 * Makes ids and partly filled rows without touching a database. Each maker copies the ids it is
 * given into a new row, sets a few more fields and leaves the rest at their defaults, so a test
 * changes the returned row before storing it if it needs more. Rows are linked by passing the id
 * of one as the parent of the next.
 */
#pragma once

// Rows for the store's tests: ids and rows with the fields the tests care about. Tests only.

#include <cstdint>
#include <memory>
#include <string>

#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/util/bytes.h"

namespace quor::client_backend::testing {

// A 32-byte id: `n` in its first three bytes, `tag` in the rest.
inline Bytes Id(int n, char tag = 'i') {
  // Id(258, 'a') gives the bytes 2, 1, 0 and then 29 times 'a'. Numbers that differ only above bit
  // 23 give the same id; different tags keep ids of different kinds apart.
  Bytes b(32, tag);
  b[0] = static_cast<char>(n & 0xff);
  b[1] = static_cast<char>((n >> 8) & 0xff);
  b[2] = static_cast<char>((n >> 16) & 0xff);
  return b;
}

// The name goes into Email. Parent stays unset; a test that needs the server link sets it
// afterwards.
inline std::shared_ptr<AccountRow> MakeAccount(BytesView id, std::string name = "alice") {
  auto r = std::make_shared<AccountRow>();
  r->Id = Bytes(id);
  r->Email = std::move(name);
  return r;
}

inline std::shared_ptr<AccountKeyRingRow> MakeKeyRing(BytesView id, BytesView account, uint64_t time) {
  auto r = std::make_shared<AccountKeyRingRow>();
  r->Id = Bytes(id);
  r->Parent = Bytes(account);
  r->Creation_time = time;
  return r;
}

inline std::shared_ptr<OrgRow> MakeOrg(BytesView id) {
  auto r = std::make_shared<OrgRow>();
  r->Id = Bytes(id);
  r->Name = "org";
  return r;
}

inline std::shared_ptr<ChannelRow> MakeChannel(BytesView id, BytesView org) {
  auto r = std::make_shared<ChannelRow>();
  r->Id = Bytes(id);
  r->Parent = Bytes(org);
  return r;
}

inline std::shared_ptr<ChannelSessionKeyRow> MakeSessionKey(BytesView id, BytesView channel,
                                                            uint64_t time) {
  auto r = std::make_shared<ChannelSessionKeyRow>();
  r->Id = Bytes(id);
  r->Parent = Bytes(channel);
  r->Creation_time = time;
  return r;
}

inline std::shared_ptr<ChannelMemberEventRow> MakeMember(BytesView id, BytesView channel,
                                                         BytesView account, uint64_t time) {
  auto r = std::make_shared<ChannelMemberEventRow>();
  r->Id = Bytes(id);
  r->Parent = Bytes(channel);
  r->Account = Bytes(account);
  r->State = "m";
  r->Creation_time = time;
  return r;
}

// The channel comes before the id here, the reverse of the other makers, and both are BytesView,
// so swapped arguments still compile.
inline std::shared_ptr<MessageRow> MakeMessage(BytesView channel, BytesView id, uint64_t time,
                                               uint16_t category = 1, std::string text = "",
                                               Bytes data = {}) {
  auto r = std::make_shared<MessageRow>();
  r->Id = Bytes(id);
  r->Channel = Bytes(channel);
  r->Creation_time = time;
  r->Category = category;
  r->Text = std::move(text);
  r->Data = std::move(data);
  // The same token for each message made here, so it cannot tell two of them apart.
  r->Deletion_token = Bytes(32, 'd');
  return r;
}

}  // namespace quor::client_backend::testing
