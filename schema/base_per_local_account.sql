-- Account database as it stood before the first numbered upgrade.
--
-- Run over an empty database or over an older one that lacks db_upgrade: every object is
-- created only when missing. Byte columns accept NULL (an empty byte string is stored as
-- NULL); integer and text columns always hold a value. Event tables keep one row per id and
-- their rowids, which give the order of insertion.

create table if not exists db_upgrade (
  lock char(1) primary key not null default 'X',
  applied integer not null,
  constraint db_upgrade_locked check (lock = 'X')
);

create table if not exists server (
  id blob not null primary key,
  name text not null,
  hostname text not null,
  port integer not null,
  api_root text not null,
  sig_public_key blob
);

create table if not exists account (
  id blob not null primary key,
  parent blob,
  email text not null,
  client_creation_time integer not null,
  client_token blob,
  server_hint blob,
  creation_time integer not null
);

create table if not exists account_keyring (
  id blob not null primary key,
  parent blob,
  prev blob,
  client_creation_time integer not null,
  public_key blob,
  sig_public_key blob,
  sig blob,
  sig_by_prev blob,
  server_hint blob,
  creation_time integer not null,
  secret_key blob,
  sig_secret_key blob
);
create index if not exists account_keyring_parent on account_keyring (parent);

create table if not exists local_account (
  id blob not null primary key
);

create table if not exists local_device (
  id blob not null primary key,
  client_creation_time integer not null,
  name text not null,
  auth_public_key blob,
  server_hint blob,
  auth_secret_key blob,
  deauthorized_time integer not null
);

create table if not exists sync_details (
  lock char(1) primary key not null default 'X',
  sync_delta blob,
  sync_time integer not null,
  constraint ck_sync_details_locked check (lock = 'X')
);

-- One row while the account is linked to a directory service; a repeated mark replaces it.
create table if not exists ldaped (
  ldaped integer not null primary key on conflict replace
);

create table if not exists encrypted_secrets (
  name text not null primary key on conflict replace,
  encrypted_value blob
);

create table if not exists profile_items (
  id blob not null primary key,
  author_keyring blob,
  creation_time integer not null,
  item text not null,
  content blob,
  author blob,
  unique (author, item) on conflict replace
);

create table if not exists peer_keyring_verification (
  id blob not null primary key,
  author_keyring blob,
  verified_keyring blob,
  client_creation_time integer not null,
  method text not null,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  verified_account blob,
  author_account blob
);
create index if not exists peer_keyring_verification_author on peer_keyring_verification (author_account);

create table if not exists org (
  id blob not null primary key,
  author_keyring blob,
  parent_org blob,
  escrow_public_key blob,
  client_creation_time integer not null,
  name text not null,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob,
  owner blob
);

create table if not exists org_member_event (
  id blob not null primary key,
  parent blob,
  prev blob,
  author_keyring blob,
  account_keyring blob,
  client_creation_time integer not null,
  state blob,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob,
  account blob
);
create index if not exists org_member_event_parent on org_member_event (parent);
create index if not exists org_member_event_account on org_member_event (account);

create table if not exists org_join_request (
  id blob not null primary key,
  parent blob,
  author_keyring blob,
  client_creation_time integer not null,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob
);
create index if not exists org_join_request_parent on org_join_request (parent);

create table if not exists channel (
  id blob not null primary key,
  parent blob,
  author_keyring blob,
  parent_channel blob,
  client_creation_time integer not null,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob
);
create index if not exists channel_parent on channel (parent);

create table if not exists channel_member_event (
  id blob not null primary key,
  parent blob,
  prev blob,
  author_keyring blob,
  account_keyring blob,
  last_org_member_event blob,
  last_channel_session_key blob,
  last_msg_categories text not null,
  last_msg_per_category blob,
  client_creation_time integer not null,
  state blob,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob,
  account blob
);
create index if not exists channel_member_event_parent on channel_member_event (parent);
create index if not exists channel_member_event_account on channel_member_event (account);

create table if not exists channel_session_key (
  id blob not null primary key,
  parent blob,
  prev blob,
  author_keyring blob,
  last_org_member_event blob,
  last_channel_member_event blob,
  last_msg_categories text not null,
  last_msg_per_category blob,
  client_creation_time integer not null,
  key_hash blob,
  integration_public_key blob,
  integration_secret blob,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob
);
create index if not exists channel_session_key_parent on channel_session_key (parent);

create table if not exists channel_session_key_share (
  id blob not null primary key,
  parent blob,
  author_keyring blob,
  recipient_keyring blob,
  client_creation_time integer not null,
  content blob,
  sig blob,
  server_hint blob,
  creation_time integer not null,
  author blob,
  recipient blob
);
create index if not exists channel_session_key_share_parent on channel_session_key_share (parent);

create table if not exists channel_hwm (
  id blob not null primary key,
  parent blob,
  device blob,
  message blob,
  creation_time integer not null,
  unread_count integer not null
);
create index if not exists channel_hwm_parent on channel_hwm (parent);

create table if not exists channel_name (
  id blob not null primary key,
  parent blob,
  name text not null,
  purpose text not null,
  client_creation_time integer not null,
  creation_time integer not null,
  author_keyring blob,
  author blob,
  channel blob
);
create index if not exists channel_name_channel on channel_name (channel);

-- Retention policies as first kept; account upgrade 3 drops this table.
create table if not exists channel_retention_policy (
  id blob not null primary key,
  channel blob,
  max_days integer not null,
  max_messages integer not null
);

create table if not exists attachment (
  id blob not null primary key,
  creation_time integer not null,
  plaintext_file_path text not null,
  ciphertext_length integer not null,
  ciphertext_digest blob,
  ciphertext_mac blob,
  encryption_key blob,
  cached integer not null
);

create table if not exists attachment_upload_queue (
  id blob not null primary key,
  org blob,
  start_time integer not null,
  completed_time integer not null default 0,
  bytes_completed integer not null default 0,
  retry_count integer not null default 0
);

create table if not exists attachment_download_queue (
  id blob not null primary key,
  org blob,
  channel blob,
  message blob,
  start_time integer not null,
  completed_time integer not null default 0,
  bytes_completed integer not null default 0,
  retry_count integer not null default 0
);
