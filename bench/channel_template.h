#pragma once

// The channel databases of the store's benchmarks over many messages: one channel's regular
// messages and their full-text rows, inserted through the channel's view in one transaction.

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace quor::bench {

// The id of message `i`: its number in the first four bytes, then 'm's.
inline Bytes TemplateMessageId(int i) {
  Bytes id(32, 'm');
  for (int b = 0; b < 4; ++b) id[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  return id;
}

// Makes the channel database `file` and fills it with `messages` regular messages of
// `channel`, each following the one before, message i created at `created(i)`. False when a
// step failed (said on stderr).
template <class Created>
bool FillChannelDb(const std::string& file, BytesView channel, int messages, Created created) {
  auto failed = [](const char* what) {
    fprintf(stderr, "FillChannelDb: %s failed\n", what);
    return false;
  };
  if (!dbutil::UpgradeChannelDb(file)) return failed("channel database");
  auto conn = dbutil::Conn::Open(file);
  if (!conn || !(*conn)->ExecScript("begin")) return failed("open");
  auto insert = (*conn)->Prepare(
      "insert into vmessage (id, parent, prev, author_keyring, client_creation_time, category, "
      "deleteable_content_hash, sig, server_hint, creation_time, deletion_token, data, author, "
      "channel, text) values (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return failed("prepare");
  const Bytes parent(32, 'k'), keyring(32, 'r'), hash(32, 'h'), sig(64, 's'), hint(48, 'i'),
      token(24, 't'), data(120, 'd'), author(32, 'a');
  Bytes prev;
  for (int i = 0; i < messages; ++i) {
    const Bytes id = TemplateMessageId(i);
    const int64_t at = created(i);
    const std::string text = "message " + std::to_string(i) + " about retention and weather";
    using dbutil::Blob;
    if (!insert->Exec({Blob(id), Blob(parent), Blob(prev), Blob(keyring), at, Blob(hash), Blob(sig),
                       Blob(hint), at, Blob(token), Blob(data), Blob(author), Blob(channel),
                       dbutil::Text(text)})) {
      return failed("insert");
    }
    prev = id;
  }
  insert->Close();
  if (!(*conn)->ExecScript("commit")) return failed("commit");
  return true;
}

}  // namespace quor::bench
