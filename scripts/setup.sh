#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine (run as root) and builds
# our own SQLite. Idempotent: when every package is present and the SQLite build is
# cached, it returns in well under a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  clang-16 libclang-rt-16-dev lld-16 clang-format-16
  dpkg-dev tcl
  libsodium-dev libssl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev
  # Unicode character properties of the full-text query parser
  libicu-dev
  # the Reed-Solomon codec of the verification-code symbols
  libfec-dev
  python3
  # a secret service for the credential store: libsecret at run time, a private bus and
  # keyring daemon in its integration test
  dbus gnome-keyring libsecret-1-0
  # a real browser as the front end in the end-to-end tests
  chromium
)

# Our SQLite: more attached databases than the distribution allows, serialized threading,
# full-text search, R-tree, and the pre-update hook (the store learns of every row a write
# changes or removes, a trigger's included, to forget its cached copies). The options are
# part of the cache key.
SQLITE_CFLAGS="-O2 -fPIC -DSQLITE_MAX_ATTACHED=32 -DSQLITE_THREADSAFE=1 \
-DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
-DSQLITE_ENABLE_RTREE -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION \
-DSQLITE_ENABLE_PREUPDATE_HOOK"
SQLITE_CACHE_ROOT="${QUOR_SQLITE_CACHE:-/var/cache/quor-sqlite}"

log() { printf 'setup: %s\n' "$*" >&2; }

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq
    apt_updated=1
  fi
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  log "installing: $(echo $missing)"
  apt_update_once
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# Adds deb-src entries mirroring the machine's own deb entries, so that `apt-get source`
# works without naming any archive host here.
enable_source_packages() {
  local out=/etc/apt/sources.list.d/quor-src.sources
  [ -f "$out" ] && return 0
  local tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: keep those of type "deb" for Debian's own archive, turn them into deb-src.
    awk '
      BEGIN { RS=""; ORS="\n\n" }
      /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /debian-archive-keyring/ {
        gsub(/Types:[^\n]*/, "Types: deb-src"); print
      }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    local lines
    lines=$(grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^deb([[:space:]])/deb-src\1/' || true)
    if [ -n "$lines" ]; then
      printf '%s\n' "$lines" >/etc/apt/sources.list.d/quor-src.list
    fi
  fi
  if [ -s "$tmp" ]; then
    mv "$tmp" "$out"
  else
    rm -f "$tmp"
    [ -f /etc/apt/sources.list.d/quor-src.list ] || { log "no apt source entry to derive deb-src from"; exit 1; }
    touch "$out"
  fi
  apt_updated=0
}

build_sqlite() {
  local key
  key=$(printf '%s' "$SQLITE_CFLAGS" | sha256sum | cut -c1-16)
  local dest="$SQLITE_CACHE_ROOT/$key"
  if [ -f "$dest/lib/libsqlite3.a" ] && [ -f "$dest/include/sqlite3.h" ]; then
    echo "$dest"
    return 0
  fi
  enable_source_packages
  apt_update_once
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  log "fetching the sqlite3 source package"
  (cd "$work" && apt-get source -qq --download-only sqlite3 >/dev/null 2>&1 && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  log "building SQLite"
  mkdir -p "$work/build"
  (cd "$work/build" && ../src/configure --disable-tcl --disable-readline --enable-fts5 >/dev/null \
     && make -j"$(nproc)" sqlite3.c >/dev/null)
  mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
  # shellcheck disable=SC2086
  gcc $SQLITE_CFLAGS -c "$work/build/sqlite3.c" -o "$work/build/sqlite3.o"
  ar rcs "$dest.tmp/lib/libsqlite3.a" "$work/build/sqlite3.o"
  cp "$work/build/sqlite3.h" "$work/build/sqlite3ext.h" "$dest.tmp/include/"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
  echo "$dest"
}

main() {
  if [ "$(id -u)" != 0 ]; then
    log "must run as root (installs Debian packages)"
    exit 1
  fi
  install_packages
  local dir
  dir=$(build_sqlite)
  mkdir -p "$SQLITE_CACHE_ROOT"
  ln -sfn "$dir" "$SQLITE_CACHE_ROOT/current"
}

main "$@"
