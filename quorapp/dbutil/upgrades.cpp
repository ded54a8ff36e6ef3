// The built-in upgrade lists of account and channel databases.
//
// Scripts name every table, view, trigger and index they create or drop, and every table
// they read or change outside a trigger body, with the schema placeholder. Bodies of views
// and triggers stay unqualified: SQLite resolves them within the object's own schema.

#include "quorapp/dbutil/dbutil.h"

namespace quor::dbutil {

namespace {

// The message view and its three triggers. The full-text row of a message has the message
// row's rowid, so the view joins on rowid and a lookup by id or a page by time stays a
// matter of index searches. A message whose deletion token is still set never shows
// deletion data and costs no lookup in message_deletion.
constexpr std::string_view kMessageViewAndTriggers = R"sql(
drop view if exists /*{{.Schema}}*/vmessage;
create view /*{{.Schema}}*/vmessage as
  select m.rowid as rowid, m.id as id, m.parent as parent, m.prev as prev,
         m.author_keyring as author_keyring, m.client_creation_time as client_creation_time,
         m.category as category, m.deleteable_content_hash as deleteable_content_hash,
         m.sig as sig, m.server_hint as server_hint, m.creation_time as creation_time,
         m.deletion_token as deletion_token, m.data as data, m.author as author,
         m.channel as channel, coalesce(f.text, '') as text,
         d.deletion_account as deletion_account, coalesce(d.deletion_time, 0) as deletion_time
  from message m
  inner join fts_message f on f.rowid = m.rowid
  left join message_deletion d on m.deletion_token is null and d.id = m.id;

drop trigger if exists /*{{.Schema}}*/vmessage_insert;
create trigger /*{{.Schema}}*/vmessage_insert instead of insert on vmessage
begin
  insert into message (id, parent, prev, author_keyring, client_creation_time, category,
                       deleteable_content_hash, sig, server_hint, creation_time,
                       deletion_token, data, author, channel)
  values (new.id, new.parent, new.prev, new.author_keyring, new.client_creation_time,
          new.category, new.deleteable_content_hash, new.sig, new.server_hint,
          new.creation_time, new.deletion_token, new.data, new.author, new.channel);
  insert into fts_message (rowid, id, text)
  values ((select rowid from message where id = new.id), new.id, new.text);
end;

drop trigger if exists /*{{.Schema}}*/vmessage_delete;
create trigger /*{{.Schema}}*/vmessage_delete instead of delete on vmessage
begin
  delete from message where id = old.id;
  delete from fts_message where rowid = old.rowid;
end;

drop trigger if exists /*{{.Schema}}*/vmessage_update;
create trigger /*{{.Schema}}*/vmessage_update instead of update on vmessage
begin
  update message set parent = new.parent, prev = new.prev,
                     author_keyring = new.author_keyring,
                     client_creation_time = new.client_creation_time,
                     category = new.category,
                     deleteable_content_hash = new.deleteable_content_hash,
                     sig = new.sig, server_hint = new.server_hint,
                     creation_time = new.creation_time, deletion_token = new.deletion_token,
                     data = new.data, author = new.author, channel = new.channel
  where id = new.id;
  update fts_message set text = new.text
  where rowid = (select rowid from message where id = new.id);
end;
)sql";

// Inserting a deletion empties the message's payload and its full-text row.
constexpr std::string_view kDeletionTrigger = R"sql(
create trigger if not exists /*{{.Schema}}*/message_deletion_insert
after insert on message_deletion
begin
  update vmessage set deletion_token = null, data = null, text = '' where id = new.id;
end;
)sql";

// Gives each full-text row the rowid of its message (rows without a message cannot be
// shown and go).
constexpr std::string_view kAlignFullText = R"sql(
create temp table if not exists quor_fts_realign (rid integer primary key, id blob, text text);
delete from temp.quor_fts_realign;
insert or ignore into temp.quor_fts_realign (rid, id, text)
  select m.rowid, f.id, f.text
  from /*{{.Schema}}*/fts_message f inner join /*{{.Schema}}*/message m on m.id = f.id;
delete from /*{{.Schema}}*/fts_message;
insert into /*{{.Schema}}*/fts_message (rowid, id, text)
  select rid, id, text from temp.quor_fts_realign;
drop table temp.quor_fts_realign;
)sql";

// Whether some full-text row lacks the rowid of its message.
constexpr std::string_view kFullTextMisaligned = R"sql(
select exists (
  select 1 from /*{{.Schema}}*/fts_message f
  left join /*{{.Schema}}*/message m on m.rowid = f.rowid
  where m.id is null or m.id <> f.id)
)sql";

std::string MessageDelete() {
  // Databases from before this upgrade may hold full-text rows under rowids of their own.
  return std::string(kAlignFullText) + std::string(R"sql(
create table if not exists /*{{.Schema}}*/message_deletion (
  id blob not null primary key on conflict replace,
  deletion_time integer not null,
  deletion_account blob not null
);
)sql") + std::string(kMessageViewAndTriggers) + std::string(kDeletionTrigger);
}

constexpr std::string_view kSearchTables = R"sql(
create table if not exists /*{{.Schema}}*/search_attachment (
  id blob not null,
  filename text not null
);
create index if not exists /*{{.Schema}}*/search_attachment_id on search_attachment (id);
create table if not exists /*{{.Schema}}*/search_mentioned (
  id blob not null primary key
);
create table if not exists /*{{.Schema}}*/search_tables_built (
  lock char(1) primary key not null default 'X',
  applied int,
  constraint ck_sync_details_locked check (lock = 'X')
);
insert or ignore into /*{{.Schema}}*/search_tables_built (applied) values (0);
)sql";

// Renaming a table checks every view of the schema, and vmessage names message_deletion,
// which is gone at that moment: the view (with its triggers) is dropped first and made
// again after the rename.
std::string MessageDeleteWithChannel() {
  return std::string(R"sql(
create table if not exists /*{{.Schema}}*/new_message_deletion (
  id blob not null primary key,
  channel blob not null,
  deletion_time integer not null,
  deletion_account blob not null
);
insert into /*{{.Schema}}*/new_message_deletion (id, channel, deletion_time, deletion_account)
  select d.id, m.channel, d.deletion_time, d.deletion_account
  from /*{{.Schema}}*/message_deletion d inner join /*{{.Schema}}*/message m on m.id = d.id;
drop view if exists /*{{.Schema}}*/vmessage;
drop table /*{{.Schema}}*/message_deletion;
alter table /*{{.Schema}}*/new_message_deletion rename to message_deletion;
)sql") + std::string(kMessageViewAndTriggers) + std::string(kDeletionTrigger);
}

// The index of retention policies by parent (newest-child and hint lookups), which account
// upgrade 5 of earlier versions did not make.
constexpr std::string_view kPolicyParentIndex = R"sql(
create index if not exists /*{{.Schema}}*/channel_retention_policy_event_parent
  on channel_retention_policy_event (parent);
)sql";

}  // namespace

Result<bool> AlignChannelFullText(QueryExecuter& executer) {
  bool misaligned = false;
  QUOR_TRY(executer.QueryRow(ReplaceSchemaPlaceholder(kFullTextMisaligned, "")).Scan({&misaligned}));
  if (!misaligned) return false;
  QUOR_TRY(executer.Exec("BEGIN"));
  if (auto aligned = executer.Exec(ReplaceSchemaPlaceholder(kAlignFullText, "")); !aligned) {
    (void)executer.Exec("ROLLBACK");  // may have ended with the failure already
    return Fail(aligned.error());
  }
  QUOR_TRY(executer.Exec("COMMIT"));
  return true;
}

const std::vector<SchemaUpgrade>& PerLocAcctUpgrades() {
  static const std::vector<SchemaUpgrade> kUpgrades = {
      {"Org Preferences", R"sql(
create table if not exists /*{{.Schema}}*/org_preferences (
  org blob not null,
  item text not null,
  content text,
  unique (org, item) on conflict replace
);
)sql"},
      {"Account Preferences", R"sql(
create table if not exists /*{{.Schema}}*/account_preferences (
  item text not null,
  content text,
  unique (item) on conflict replace
);
)sql"},
      {"Drop channel_retention_policy", R"sql(
drop table if exists /*{{.Schema}}*/channel_retention_policy;
)sql"},
      {"Integration Profiles", R"sql(
create table if not exists /*{{.Schema}}*/integration_profile (
  id blob not null,
  content blob not null,
  constraint id_size check (length(id) = 32),
  unique (id) on conflict replace
);
)sql"},
      {"create new channel_retention_policy_event", R"sql(
create table if not exists /*{{.Schema}}*/channel_retention_policy_event (
  id blob not null primary key,
  parent blob not null,
  prev blob,
  author_keyring blob not null,
  category integer not null,
  max_days integer not null,
  max_messages integer not null,
  client_creation_time integer not null,
  sig bytea not null,
  server_hint blob not null,
  creation_time integer not null,
  author blob not null,
  constraint id_size check (length(id) = 32),
  constraint parent_size check (length(parent) = 32),
  constraint prev_size check (prev is null or length(prev) = 32),
  constraint author_keyring_size check (length(author_keyring) = 32),
  constraint sig_size check (length(sig) = 72),
  constraint server_hint_size check (length(server_hint) = 48),
  constraint fk_parent foreign key (parent) references channel_session_key (id),
  constraint fk_author_keyring foreign key (author_keyring) references account_keyring (id),
  constraint fk_author foreign key (author) references account (id)
);
)sql" + std::string(kPolicyParentIndex),
       std::string(kPolicyParentIndex)},
      {"create new channel_retention", R"sql(
create table if not exists /*{{.Schema}}*/channel_retention (
  channel blob not null,
  category integer not null,
  max_days integer not null,
  max_messages integer not null,
  last_deletion_date integer not null,
  primary key (channel, category)
);
)sql"},
  };
  return kUpgrades;
}

const std::vector<SchemaUpgrade>& PerLocAcctChanUpgrades() {
  static const std::vector<SchemaUpgrade> kUpgrades = {
      {"Message Delete", MessageDelete()},
      {"Search tables", std::string(kSearchTables)},
      {"Message Delete, remove on conflict clause from id and add channel", MessageDeleteWithChannel()},
  };
  return kUpgrades;
}

}  // namespace quor::dbutil
