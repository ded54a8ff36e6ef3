#!/bin/sh
# Runs a command inside a private session bus (dbus-run-session) with an unlocked keyring
# daemon of its own:
#   run_with_secret_service.sh <command> [args...]
# Home and runtime directories point into a fresh directory, removed afterwards, before the
# bus starts, so that nothing (not even a daemon the bus would start on demand) touches the
# machine's or the user's keyrings.
set -eu

if [ "${1:-}" != "--inside-bus" ]; then
  home=$(mktemp -d "${TMPDIR:-/tmp}/quor-keyring-XXXXXX")
  trap 'rm -rf "$home"' EXIT INT TERM
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
  status=0
  dbus-run-session -- "$0" --inside-bus "$@" || status=$?
  exit "$status"
fi
shift

daemon=""
trap '[ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true' EXIT INT TERM

# --unlock reads the password of the login keyring from standard input and creates that
# keyring, unlocked, when it does not exist yet.
printf 'quor-test-password' | gnome-keyring-daemon --unlock --components=secrets --foreground \
  >"$HOME/daemon.log" 2>&1 &
daemon=$!

# Wait until the daemon owns the secret service's name on the bus (at most about 10 s).
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "gnome-keyring-daemon did not come up:" >&2
    cat "$HOME/daemon.log" >&2
    exit 3
  fi
  sleep 0.1
done

"$@"
