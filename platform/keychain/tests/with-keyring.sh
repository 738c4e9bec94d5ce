#!/bin/sh
# Runs a command against a real keyring of its own: a private D-Bus session
# bus with gnome-keyring-daemon serving the Secret Service, its keyrings in
# a temporary folder (never the user's), a fixed unlock password. The
# daemon and the bus end with the command; the folder is removed.
set -eu

if [ -z "${HALCYX_KEYRING_SESSION:-}" ]; then
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/halcyx-keyring.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT INT TERM
    mkdir -m 700 "$tmp/data" "$tmp/run" "$tmp/home"
    status=0
    HALCYX_KEYRING_SESSION="$tmp" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" \
        XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config" \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# Inside the private session: start the daemon in the foreground of a
# background job so that its id is known, then wait until it owns the
# Secret Service name.
printf 'halcyx-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HALCYX_KEYRING_SESSION/daemon.log" 2>&1 &
daemon=$!
stop() { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
trap stop EXIT INT TERM

tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$daemon" 2>/dev/null; then
        echo "with-keyring: the keyring daemon did not start" >&2
        cat "$HALCYX_KEYRING_SESSION/daemon.log" >&2 || true
        exit 1
    fi
    sleep 0.05
done

# GLib keeps a few allocations for the life of the process.
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan-glib.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS

status=0
"$@" || status=$?
exit "$status"
