-- Channel database as it stood before the first numbered upgrade.
--
-- Run over an empty database or over an older one that lacks db_upgrade: every object is
-- created only when missing.

create table if not exists db_upgrade (
  lock char(1) primary key not null default 'X',
  applied integer not null,
  constraint db_upgrade_locked check (lock = 'X')
);

create table if not exists message (
  id blob not null primary key,
  parent blob,
  prev blob,
  author_keyring blob,
  client_creation_time integer not null,
  category integer not null,
  deleteable_content_hash blob,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  deletion_token blob,
  data blob,
  author blob,
  channel blob
);
create index if not exists message_channel_creation_time on message (channel, creation_time);
create index if not exists message_author on message (author);

create virtual table if not exists fts_message using fts5(id unindexed, text);

create view if not exists vmessage as
  select m.rowid as rowid, m.id as id, m.parent as parent, m.prev as prev,
         m.author_keyring as author_keyring, m.client_creation_time as client_creation_time,
         m.category as category, m.deleteable_content_hash as deleteable_content_hash,
         m.sig as sig, m.server_hint as server_hint, m.creation_time as creation_time,
         m.deletion_token as deletion_token, m.data as data, m.author as author,
         m.channel as channel, coalesce(f.text, '') as text
  from message m
  inner join fts_message f on f.id = m.id;
