-- Channel database at the level of its last numbered upgrade (3).
--
-- Installed into an empty channel database. A message's full-text row has the message
-- row's rowid: the message view joins on it.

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

create table if not exists message_deletion (
  id blob not null primary key,
  channel blob not null,
  deletion_time integer not null,
  deletion_account blob not null
);

drop view if exists vmessage;
create view vmessage as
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

drop trigger if exists vmessage_insert;
create trigger vmessage_insert instead of insert on vmessage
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

drop trigger if exists vmessage_delete;
create trigger vmessage_delete instead of delete on vmessage
begin
  delete from message where id = old.id;
  delete from fts_message where rowid = old.rowid;
end;

drop trigger if exists vmessage_update;
create trigger vmessage_update instead of update on vmessage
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

create trigger if not exists message_deletion_insert
after insert on message_deletion
begin
  update vmessage set deletion_token = null, data = null, text = '' where id = new.id;
end;

create table if not exists search_attachment (
  id blob not null,
  filename text not null
);
create index if not exists search_attachment_id on search_attachment (id);
create table if not exists search_mentioned (
  id blob not null primary key
);
create table if not exists search_tables_built (
  lock char(1) primary key not null default 'X',
  applied int,
  constraint ck_sync_details_locked check (lock = 'X')
);
insert or ignore into search_tables_built (applied) values (0);
