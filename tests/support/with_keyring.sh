#!/bin/sh
# Runs a command against a Secret Service of its own: a private D-Bus session bus with
# gnome-keyring-daemon, whose login keyring is made and unlocked with a test password, and HOME and the
# XDG folders in a temporary folder (removed at the end), so nothing reaches the user's own keyring.
# The command finds that folder in $LUNVIK_KEYRING_ROOT.
set -eu
root="$(mktemp -d "${TMPDIR:-/tmp}/lunvik-keyring-XXXXXX")"
status=0
# The daemon ends once its bus has gone, and may still write its keyring meanwhile: the folder is
# removed when it lets go, and one left behind is reported rather than failing the command's run.
cleanup() {
    tries=0
    while ! rm -rf "$root" 2>/dev/null || [ -e "$root" ]; do
        tries=$((tries + 1))
        if [ "$tries" -ge 50 ]; then
            echo "with_keyring.sh: could not remove $root" >&2
            break
        fi
        sleep 0.1
    done
    exit "$status"
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" LUNVIK_KEYRING_ROOT="$root"
# No desktop to pick another keyring for us, and no bus but ours.
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION DISPLAY
dbus-run-session -- sh -c '
    if ! printf %s lunvik-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2
        exit 125
    fi
    exec "$@"' sh "$@" || status=$?
exit "$status"
